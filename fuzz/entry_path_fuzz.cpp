// Update archive entries: a checked name never leaves the target, and a link judged to stay inside does.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "update/archive.h"

using namespace zv;

namespace {

// Lexical depth walk: false once ".." climbs above the start.
bool staysInside(std::string_view base, std::string_view rel) {
  // Holds the elements still open. The base is walked first, so a ".." in rel can pop base
  // elements: for base "a/b", rel "../c" stays inside, while "../../../x" fails.
  std::vector<std::string_view> stack;
  auto walk = [&](std::string_view path) {
    while (!path.empty()) {
      auto p = path.find('/');
      std::string_view el = path.substr(0, p);
      if (el == "..") {
        // A ".." with nothing left to pop climbs above the start; empty and "." elements are
        // skipped, so "a//./b" counts as depth two.
        if (stack.empty()) return false;
        stack.pop_back();
      } else if (!el.empty() && el != ".") {
        stack.push_back(el);
      }
      if (p == std::string_view::npos) break;
      path.remove_prefix(p + 1);
    }
    return true;
  };
  return walk(base) && walk(rel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 2);
  auto entry = update::checkEntryPath(p[0]);
  // Names that checkEntryPath refuses carry no property.
  if (!entry) return 0;
  const std::string& e = *entry;
  fuzz::require(!e.starts_with("/"), "checked entry is absolute", e);
  fuzz::require(e.find('\0') == std::string::npos, "checked entry holds NUL", e);
  std::string_view rest(e);
  while (!e.empty()) {
    auto s = rest.find('/');
    std::string_view el = rest.substr(0, s);
    // An empty element would come from "a//b" or a trailing slash.
    fuzz::require(!el.empty() && el != "." && el != "..", "checked entry keeps an odd element", e);
    if (s == std::string_view::npos) break;
    rest.remove_prefix(s + 1);
  }
  if (update::linkTargetStaysInside(e, p[1])) {
    fuzz::require(!p[1].starts_with("/"), "absolute link target judged inside", p[1]);
    auto slash = e.rfind('/');
    // A link resolves from the directory holding it; an entry at the top level gives an empty
    // directory.
    std::string_view dir = slash == std::string::npos ? std::string_view{} : std::string_view(e).substr(0, slash);
    fuzz::require(staysInside(dir, p[1]), "link target judged inside climbs out", p[1]);
  }
  return 0;
}
