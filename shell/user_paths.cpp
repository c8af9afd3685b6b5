#include "shell/user_paths.h"

#include <mutex>
#include <set>

namespace zv::userpaths {

namespace {

// Bounded so that a long session of drops cannot grow without end; the oldest go first.
constexpr size_t kMaxPaths = 4096;

struct Store {
  std::mutex mu;
  std::set<std::string, std::less<>> paths;
  std::vector<std::string> order;
};

Store& store() {
  static Store s;
  return s;
}

}  // namespace

void grant(std::string path) {
  if (path.empty()) return;
  Store& s = store();
  std::lock_guard l(s.mu);
  if (!s.paths.insert(path).second) return;
  s.order.push_back(std::move(path));
  if (s.order.size() > kMaxPaths) {
    s.paths.erase(s.order.front());
    s.order.erase(s.order.begin());
  }
}

void grant(const std::vector<std::string>& paths) {
  for (const auto& p : paths) grant(p);
}

bool granted(std::string_view path) {
  Store& s = store();
  std::lock_guard l(s.mu);
  return s.paths.find(path) != s.paths.end();
}

}  // namespace zv::userpaths
