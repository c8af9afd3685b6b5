// Desktop notifications for new messages, the launcher badge, and the way back from a click.
#include "desktop/notifications.h"

#include <chrono>

#include "desktop/background.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/platform.h"

namespace zv {

namespace {

// Nanoseconds since the epoch on the system clock. The tests' id patterns expect 19 digits.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Holds the same four keys as a message notification's user data. As a result, the event emitted
// at send time and the one emitted on a click carry identical payloads.
std::string navigatePayload(const std::string& channelId, const std::string& channelName, bool isDM,
                            const std::string& senderName) {
  json::Value v = json::Value::object();
  v["channel_id"] = channelId;
  v["channel_name"] = channelName;
  v["is_dm"] = isDM;
  v["sender_name"] = senderName;
  return json::dump(v);
}

// A missing key or a non-string value yields "". For example, a sender_name of 7 reads as "".
std::string stringMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Cut on a character boundary: a byte cut through a multi-byte character would leave text that
// the notification service refuses as invalid UTF-8.
std::string shortenNotificationBody(const std::string& content) {
  if (content.size() <= 100) return content;
  // 97 bytes plus "..." makes 100. The loop steps back while the byte at cut is a continuation
  // byte (10xxxxxx), so the cut falls just before a lead byte. Example: 95 'a' followed by a
  // 4-byte character at bytes 95–98. Bytes 97 and 96 are continuation bytes and byte 95 is the
  // lead byte, so the result is 95 'a' plus "...".
  size_t cut = 97;
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return content.substr(0, cut) + "...";
}

Result<void> SetNotificationsEnabled(App& app, bool enabled) {
  app.notifications->update([&](NotificationManager::State& s) {
    s.enabled = enabled;
    app.log("NOTIFY", std::string("Notifications ") + (enabled ? "enabled" : "disabled"));
  });
  return {};
}

Result<bool> GetNotificationsEnabled(App& app) { return app.notifications->enabled(); }

Result<void> SetCurrentUserID(App& app, std::string userID) {
  app.notifications->update([&](NotificationManager::State& s) {
    s.currentUserID = userID;
    app.log("NOTIFY", "Current user ID set: " + userID);
  });
  return {};
}

Result<void> SetWindowFocused(App& app, bool focused) {
  app.notifications->update([&](NotificationManager::State& s) { s.windowFocused = focused; });
  return {};
}

Result<void> SendNotification(App& app, std::string title, std::string body) {
  // Only the enabled switch gates plain sends; focus and the current user are not consulted. A
  // disabled send still reports success.
  if (!app.notifications->enabled()) return {};
  app.log("NOTIFY", "Sending notification: " + title + " \u2014 " + body);
  // The send runs as a background task, so the binding returns before it finishes and a failure
  // only shows in the log. app is captured by reference and must outlive the task.
  background::run([&app, title = std::move(title), body = std::move(body)] {
    // No user data is attached, so a click on this notification gives handleNotificationResponse
    // nothing to navigate by.
    NotificationRequest n{"dalvo-" + std::to_string(nowNanos()), title, body, std::nullopt};
    // A missing notifier takes the same failure path and writes the same log line as a failed
    // send.
    if (auto r = app.notifier ? app.notifier->send(n) : fail("no notification service"); !r)
      app.log("ERROR", "Failed to send notification: " + r.error().text());
  });
  return {};
}

Result<bool> NotifyNewMessage(App& app, std::string senderName, std::string senderID, std::string channelName,
                              std::string channelID, std::string content, bool isDM) {
  // One snapshot feeds all three gates. The sender check is an exact comparison: "ME" against "me"
  // still notifies, and an empty sender matches an empty current user and is suppressed.
  auto s = app.notifications->snapshot();
  if (!s.enabled || senderID == s.currentUserID || s.windowFocused) return false;

  // For a direct message the title is the sender. For a channel message it is "#channel", and the
  // body is prefixed with "sender: " after shortening, so it can exceed 100 bytes.
  std::string title = isDM ? senderName : "#" + channelName;
  std::string body = shortenNotificationBody(content);
  if (!isDM) body = senderName + ": " + body;
  app.log("NOTIFY", "New message notification: [" + title + "] " + body + " (channel=" + channelID + ")");

  background::run([&app, title = std::move(title), body = std::move(body), senderName = std::move(senderName),
                   channelName = std::move(channelName), channelID = std::move(channelID), isDM] {
    json::Value data = json::Value::object();
    data["channel_id"] = channelID;
    data["channel_name"] = channelName;
    data["is_dm"] = isDM;
    data["sender_name"] = senderName;
    NotificationRequest n{"msg-" + channelID + "-" + std::to_string(nowNanos()), title, body, std::move(data)};
    if (auto r = app.notifier ? app.notifier->send(n) : fail("no notification service"); !r) {
      app.log("ERROR", "Failed to send notification: " + r.error().text());
      return;
    }
    // The newest notification's channel becomes the UI's pending destination.
    app.emit("notification:navigate", navigatePayload(channelID, channelName, isDM, senderName));
  });
  return true;
}

// Showing, then toggling always-on-top, raises the window above others.
Result<void> BringWindowToFront(App& app) {
  if (!app.window) return {};
  app.window->show();
  app.window->setAlwaysOnTop(true);
  app.window->setAlwaysOnTop(false);
  return {};
}

Result<void> SetBadgeCount(App& app, int64_t count) {
  if (!app.dock) return {};
  // Zero and negative counts both remove the badge. For example, -3 removes it rather than showing
  // a number.
  return count > 0 ? app.dock->setBadge(std::to_string(count)) : app.dock->removeBadge();
}

void handleNotificationResponse(App& app, const NotificationResponse& r) {
  // A service error is only logged, even when the user data names a channel.
  if (!r.error.empty()) {
    app.log("ERROR", "Notification response error: " + r.error);
    return;
  }
  // Navigation needs an object with a non-empty string channel_id. is_dm counts only as a real
  // boolean: the string "true" reads as false.
  if (!r.userData.is_object()) return;
  std::string channelId = stringMember(r.userData, "channel_id");
  if (channelId.empty()) return;
  auto dm = r.userData.find("is_dm");
  bool isDM = dm != r.userData.end() && dm->is_boolean() && dm->get<bool>();
  app.emit("notification:navigate", navigatePayload(channelId, stringMember(r.userData, "channel_name"), isDM,
                                                    stringMember(r.userData, "sender_name")));
  (void)BringWindowToFront(app);
}

void requestNotificationPermission(App& app) {
  if (!app.notifier) return;
  auto r = app.notifier->requestAuthorization();
  if (!r) app.log("ERROR", "Notification auth error: " + r.error().text());
  else app.log("INFO", std::string("Notification authorization: granted=") + (*r ? "true" : "false"));
}

void registerNotificationBindings(Bindings& b) {
  b.add("SetNotificationsEnabled", &SetNotificationsEnabled);
  b.add("GetNotificationsEnabled", &GetNotificationsEnabled);
  b.add("SetCurrentUserID", &SetCurrentUserID);
  b.add("SetWindowFocused", &SetWindowFocused);
  b.add("SendNotification", &SendNotification);
  b.add("NotifyNewMessage", &NotifyNewMessage);
  b.add("BringWindowToFront", &BringWindowToFront);
  b.add("SetBadgeCount", &SetBadgeCount);
}

}  // namespace zv
