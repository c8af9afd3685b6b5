#pragma once
// The composition root's start-up: the one place that knows every area. It builds the App with the
// desktop services, installs what the areas provide to the layers below them, and wires a created
// window shell. The program's entry (main.cpp) parses the command line and builds the shell.
#include <memory>

#include "host/app.h"

namespace zv {

class WindowShell;

// Steps 1-2: the desktop notification and badge services (stand-ins where the session has none) and
// the App, with the areas' hooks installed.
std::unique_ptr<App> startApp();
// What the areas provide to lower layers: the request layer's token renewal.
void installAreaHooks(App& app);
// Steps 5-10 on a created shell: the shutdown hook, the main window and its drop hook, the application
// menu, the background tasks and the notification-response hook. Sets app.shellApp.
void wireShell(App& app, WindowShell& shell);

}  // namespace zv
