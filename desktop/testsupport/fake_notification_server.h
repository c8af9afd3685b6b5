#pragma once
// A notification server for tests: owns org.freedesktop.Notifications on a bus, records every
// Notify call and every launcher-entry badge signal, and can answer with a click.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zv::testing {

class FakeNotificationServer {
 public:
  struct Options {
    bool bodyMarkup = false;
    // Clicks ("default" action) every notification that offers one, this long after it arrived.
    int clickAfterMs = -1;
  };
  struct Notification {
    uint32_t id = 0;
    std::string appName, appIcon, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // string hints only
    int32_t expireTimeout = 0;
  };
  struct Badge {
    std::string appUri;
    int64_t count = 0;
    bool visible = false;
  };

  // Connects to the bus at address and owns the name before returning.
  static Result<std::unique_ptr<FakeNotificationServer>> start(const std::string& address, Options opts);
  ~FakeNotificationServer();

  std::vector<Notification> notifications() const;
  std::vector<Badge> badges() const;
  bool waitFor(size_t notifications, size_t badges, std::chrono::milliseconds timeout) const;
  // Emits ActionInvoked(id, key), then NotificationClosed(id, 2).
  void invoke(uint32_t id, const std::string& key);
  // Called on the server's thread for each notification and badge signal (the smoke tool prints them).
  void onNotification(std::function<void(const Notification&)> fn);
  void onBadge(std::function<void(const Badge&)> fn);
  void onClick(std::function<void(uint32_t id)> fn);

  struct Impl;

 private:
  explicit FakeNotificationServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing
