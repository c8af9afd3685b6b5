#pragma once
// Gating state for desktop notifications (one per App) and the operations of the notification
// bindings that start-up also needs.
#include <mutex>
#include <shared_mutex>
#include <string>

namespace zv {

class App;
struct NotificationResponse;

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

// What a user's click on a notification does: "notification:navigate" and the main window raised.
void handleNotificationResponse(App& app, const NotificationResponse& response);
// Asks the notification service for permission and logs the answer.
void requestNotificationPermission(App& app);
// "Message text…" shortened to at most 100 bytes: the first 97 and "..." when longer.
std::string shortenNotificationBody(const std::string& content);

}  // namespace zv
