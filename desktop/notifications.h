#pragma once
// The operations of the notification bindings that start-up also needs; the gating state itself
// (NotificationManager) lives beside App.
#include <string>

#include "host/notification_state.h"

namespace zv {

class App;
struct NotificationResponse;

// What a user's click on a notification does: "notification:navigate" and the main window raised.
void handleNotificationResponse(App& app, const NotificationResponse& response);
// Asks the notification service for permission and logs the answer.
void requestNotificationPermission(App& app);
// "Message text…" shortened to at most 100 bytes: the first 97 and "..." when longer.
std::string shortenNotificationBody(const std::string& content);

}  // namespace zv
