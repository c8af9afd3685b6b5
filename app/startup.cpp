#include "app/startup.h"

#include "host/startup.h"
#include "identity/account.h"
#include "identity/oauth.h"
#include "shell/window_shell.h"
#include "update/check.h"
#if HAVE_ZV_STARTUP_TASKS
#include "desktop/startup_tasks.h"
#endif

namespace zv {

namespace {

// Desktop services when the platform has none to offer.
class NullNotifier : public Notifier {
 public:
  Result<bool> requestAuthorization() override { return true; }
  Result<void> send(const NotificationRequest&) override { return {}; }
  void onResponse(std::function<void(const NotificationResponse&)>) override {}
};
class NullDock : public Dock {
 public:
  Result<void> setBadge(const std::string&) override { return {}; }
  Result<void> removeBadge() override { return {}; }
};

}  // namespace

std::unique_ptr<App> startApp() {
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<Dock> dock;
#if HAVE_ZV_STARTUP_TASKS
  notifier = makeDesktopNotifier();
  dock = makeLauncherBadge();
#endif
  if (!notifier) notifier = std::make_shared<NullNotifier>();
  if (!dock) dock = std::make_shared<NullDock>();
  auto app = NewApp(std::move(notifier), std::move(dock));
  installAreaHooks(*app);
  return app;
}

void installAreaHooks(App& app) { installTokenRefresh(app); }

void wireShell(App& app, WindowShell& shell) {
  app.shellApp = &shell;
  shell.setShutdownHook([&app] {
    (void)CancelOAuthLogin(app);
#if HAVE_ZV_STARTUP_TASKS
    onShutdown(app);
#endif
  });

  // 5-6. The main window and its drop hook.
  app.window = shell.createWindow(mainWindowOptions());
  app.window->onFilesDropped([&app](std::vector<std::string> paths) { onFilesDropped(app, paths); });

  // 7. The application menu.
  shell.setMenu(buildAppMenu(app));

  // 8-10. Background tasks and the notification-response hook.
#if HAVE_ZV_STARTUP_TASKS
  startBackgroundTasks(app);
#endif
  // The update check after 10 s, then every 6 hours.
  update::startUpdateCheckTask(app);
}

}  // namespace zv
