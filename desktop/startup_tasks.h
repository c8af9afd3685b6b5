#pragma once
// The desktop services and background tasks that start-up wires in.
#include <chrono>
#include <memory>

#include "shell/platform.h"

namespace zv {

class App;

// The notification service and launcher badge of the session's bus; nullptr when the session has
// no bus (start-up then uses services that do nothing).
std::shared_ptr<Notifier> makeDesktopNotifier();
std::shared_ptr<Dock> makeLauncherBadge();
// The notification permission request after 2 s and the notification-response hook.
void startBackgroundTasks(App& app);
// The shutdown hook: cancels a pending browser sign-in and lets running background tasks end.
void onShutdown(App& app);

// The permission request after a given delay (start-up uses 2 s).
void startNotificationPermissionTask(App& app, std::chrono::milliseconds delay);

}  // namespace zv
