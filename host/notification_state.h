#pragma once
// Gating state for desktop notifications, one per App. It lives beside App, which creates it; the
// notification bindings and start-up tasks of the desktop area read and change it.
#include <mutex>
#include <shared_mutex>
#include <string>

namespace zv {

class NotificationManager {
 public:
  struct State {
    bool enabled = true;
    std::string currentUserID;
    bool windowFocused = false;
  };

  State snapshot() const {
    std::shared_lock lock(mu_);
    return state_;
  }
  bool enabled() const {
    std::shared_lock lock(mu_);
    return state_.enabled;
  }
  // Runs fn on the state with the write lock held (setters keep it until their log line is out).
  template <class F>
  void update(F&& fn) {
    std::unique_lock lock(mu_);
    fn(state_);
  }

 private:
  mutable std::shared_mutex mu_;
  State state_;
};

}  // namespace zv
