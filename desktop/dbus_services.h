#pragma once
// The Linux desktop services over D-Bus: notifications through org.freedesktop.Notifications and
// the launcher badge through the com.canonical.Unity.LauncherEntry signal. Each service opens a
// private connection of its own at first use, so creating one costs nothing at start-up.
#include <memory>
#include <optional>
#include <string>

#include "shell/platform.h"

namespace zv {

// The session bus address from the environment or the user's runtime directory; nullopt when the
// session has no bus (no bus is ever started on our behalf).
std::optional<std::string> sessionBusAddress();

std::shared_ptr<Notifier> makeFreedesktopNotifier(std::string busAddress, std::string appName = "zavik");
std::shared_ptr<Dock> makeUnityLauncherBadge(std::string busAddress, std::string desktopId = "zavik.desktop");

}  // namespace zv
