#pragma once
// The pieces of start-up that need only the App: the main window's options, the application menu,
// the drop hook and the stamp of the failure line. The composition itself lives in app/.
#include "host/app.h"

namespace zv {

class Bindings;

// The main window as the splash opens it: 600 x 600, frameless, hidden, #3F0E40 with alpha 0.
WindowOptions mainWindowOptions();
// The application menu with the program's own items wired to the app.
Menu buildAppMenu(App& app);
// Emits "drive:files-dropped" for a non-empty drop.
void onFilesDropped(App& app, const std::vector<std::string>& paths);
// The local date and time as "YYYY/MM/DD HH:MM:SS", the prefix of the event-loop failure line.
std::string stderrStamp();

}  // namespace zv
