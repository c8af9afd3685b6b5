#pragma once
// The Linux desktop shell: GTK 3 windows with WebKitGTK pages under the zavik: scheme.
#include <memory>

#include "shell/web_handler.h"
#include "shell/window_shell.h"

namespace zv {

class App;
class Bindings;

// nullptr when no display can be opened (start-up then falls back to the browser shell).
// Environment: ZAVIK_STARTUP_TRACE=1 prints start-up marks on standard error, ZAVIK_LOG_STDERR=1
// copies every log entry there, ZAVIK_DEVTOOLS=1 enables the web inspector, ZAVIK_SMOKE=1 runs a
// fixed self-check in the main window's page once it has loaded (used by scripts/gtk-smoke).
std::unique_ptr<WindowShell> makeGtkShell(App& app, const Bindings& bindings, WebHandler front);

}  // namespace zv
