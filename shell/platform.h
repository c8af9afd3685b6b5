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
  std::string actionId;
  json::Value userData;  // object, or null when the notification had none
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<bool> requestAuthorization() = 0;
  virtual Result<void> send(const NotificationRequest& n) = 0;
  virtual void onResponse(std::function<void(const NotificationResponse&)> handler) = 0;
};

class Dock {
 public:
  virtual ~Dock() = default;
  virtual Result<void> setBadge(const std::string& text) = 0;
  virtual Result<void> removeBadge() = 0;
};

}  // namespace zv
