#include "desktop/background.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv::background {
namespace {
struct State {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool stopping = false;
};
State& state() {
  static State* s = new State;  // outlives every task, even past static destruction
  return *s;
}
}  // namespace

void run(std::function<void()> fn) {
  State& s = state();
  {
    std::lock_guard l(s.mu);
    ++s.running;
  }
  std::thread([fn = std::move(fn), &s] {
    fn();
    std::lock_guard l(s.mu);
    --s.running;
    s.cv.notify_all();
  }).detach();
}

bool sleepFor(std::chrono::milliseconds d) {
  State& s = state();
  std::unique_lock l(s.mu);
  return !s.cv.wait_for(l, d, [&] { return s.stopping; });
}

bool shutdown(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock l(s.mu);
  s.stopping = true;
  s.cv.notify_all();
  return s.cv.wait_for(l, timeout, [&] { return s.running == 0; });
}

bool waitIdle(std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock l(s.mu);
  return s.cv.wait_for(l, timeout, [&] { return s.running == 0; });
}

}  // namespace zv::background
