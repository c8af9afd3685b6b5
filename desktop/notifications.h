#pragma once
// Gating state for desktop notifications; one per App.
#include <shared_mutex>
#include <string>

namespace zv {

class NotificationManager {
 public:
  bool enabled() const {
    std::shared_lock lock(mu_);
    return enabled_;
  }
  void setEnabled(bool on) {
    std::unique_lock lock(mu_);
    enabled_ = on;
  }
  std::string currentUserID() const {
    std::shared_lock lock(mu_);
    return currentUserID_;
  }
  void setCurrentUserID(std::string id) {
    std::unique_lock lock(mu_);
    currentUserID_ = std::move(id);
  }
  bool windowFocused() const {
    std::shared_lock lock(mu_);
    return windowFocused_;
  }
  void setWindowFocused(bool f) {
    std::unique_lock lock(mu_);
    windowFocused_ = f;
  }

 private:
  mutable std::shared_mutex mu_;
  bool enabled_ = true;
  std::string currentUserID_;
  bool windowFocused_ = false;
};

}  // namespace zv
