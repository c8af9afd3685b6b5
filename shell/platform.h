#pragma once
// Platform services besides windows: desktop notifications and the taskbar badge.
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace zv {

struct NotificationRequest {
  std::string id;
  std::string title;
  std::string body;
  // Present for notifications that carry actions and user data back with the response.
  std::optional<json::Value> userData;
};

struct NotificationResponse {
  std::string notificationId;
  std::string actionId;  // "default" for a click on the notification itself
  json::Value userData;  // object, or null when the notification had none
  std::string error;     // set when the service reports a failure instead of a response
};

// The desktop notification service. send may block for a round trip to the service: callers run
// it on a background task. The response handler runs on the service's own thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<bool> requestAuthorization() = 0;
  virtual Result<void> send(const NotificationRequest& n) = 0;
  // Registered once, before the event loop runs.
  virtual void onResponse(std::function<void(const NotificationResponse&)> handler) = 0;
};

// The badge over the application's launcher or taskbar entry.
class Dock {
 public:
  virtual ~Dock() = default;
  // A short text; a decimal count on desktops whose badges show numbers only.
  virtual Result<void> setBadge(const std::string& text) = 0;
  virtual Result<void> removeBadge() = 0;
};

}  // namespace zv
