#include "desktop/startup_tasks.h"

#include "desktop/background.h"
#include "desktop/notifications.h"
#include "host/app.h"
#include "host/bindings.h"
#if HAVE_GIO
#include "desktop/dbus_services.h"
#endif

namespace zv {

std::shared_ptr<Notifier> makeDesktopNotifier() {
#if HAVE_GIO
  if (auto addr = sessionBusAddress()) return makeFreedesktopNotifier(*addr);
#endif
  return nullptr;
}

std::shared_ptr<Dock> makeLauncherBadge() {
#if HAVE_GIO
  if (auto addr = sessionBusAddress()) return makeUnityLauncherBadge(*addr);
#endif
  return nullptr;
}

void startNotificationPermissionTask(App& app, std::chrono::milliseconds delay) {
  background::run([&app, delay] {
    if (background::sleepFor(delay)) requestNotificationPermission(app);
  });
}

void startBackgroundTasks(App& app) {
  startNotificationPermissionTask(app, std::chrono::seconds(2));
  // The update check joins here once it exists.
  if (app.notifier)
    app.notifier->onResponse([&app](const NotificationResponse& r) { handleNotificationResponse(app, r); });
}

void onShutdown(App& app) {
  // The browser sign-in lives in its own unit; it is reached through the registry so that this
  // hook does not depend on that unit being built.
  Bindings b;
  registerAllBindings(b);
  if (b.has("CancelOAuthLogin")) (void)b.call(app, "main.App.CancelOAuthLogin", "[]");
  background::shutdown(std::chrono::seconds(2));
}

}  // namespace zv
