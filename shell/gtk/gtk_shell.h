#pragma once
// The Linux desktop shell: GTK 3 windows with WebKitGTK pages under the zavik: scheme.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/web_handler.h"
#include "shell/window_shell.h"

namespace zv {

class App;
class Bindings;

// The D-Bus name of the running instance (one per user and session bus).
inline constexpr const char* kGtkApplicationId = "io.zavik.Desktop";

struct GtkShellOptions {
  std::span<const unsigned char> iconPng;  // the window icon of every window (scaled down from it)
  std::string windowStateFile;             // where the main window's placement is kept; empty: not kept
  bool spellChecking = true;
  std::vector<std::string> spellLanguages;  // dictionaries as "en_US"; empty: the user's locale
};

// Opens the display and claims the per-user instance. None when this process is the instance (or
// there is no session bus, where every start is its own); otherwise the running instance has been
// handed these arguments and has raised its window, and the value is this process's exit status.
std::optional<int> claimGtkInstance(int argc, char** argv);

// Switches the spell checker of every page (of a GTK shell; other shells ignore it).
void setGtkSpellChecking(WindowShell& shell, bool enabled, std::vector<std::string> languages);

// nullptr when no display can be opened (start-up then falls back to the browser shell).
// Environment: ZAVIK_STARTUP_TRACE=1 prints start-up marks on standard error, ZAVIK_LOG_STDERR=1
// copies every log entry there, ZAVIK_DEVTOOLS=1 enables the web inspector, ZAVIK_SMOKE=1 runs a
// fixed self-check in the main window's page once it has loaded (used by scripts/gtk-smoke).
// The desktop's colour scheme (the settings portal, else GTK's theme) reaches the pages as the event
// "theme:system" with {"scheme": "dark"|"light", "source": "portal"|"gtk"}, at each load and change;
// a second start reaches them as "app:second-instance" with {"args": [...]}.
std::unique_ptr<WindowShell> makeGtkShell(App& app, const Bindings& bindings, WebHandler front,
                                          GtkShellOptions opts = {});

}  // namespace zv
