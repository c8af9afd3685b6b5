/*
 * Builds the pieces of start-up that need only the App: the main window's fixed options, the
 * application menu whose own items act on the App, the payload for dropped files and the timestamp
 * text. Menu actions capture the App by reference, so it must outlive the menu.
 */
#include "host/startup.h"

#include <ctime>

#include "core/json.h"

namespace zv {

// Declared by hand, so a change to either signature where they are defined must be made here too.
std::string logsText(const App& app);  // log_bindings.cpp
Result<void> ClearLogs(App& app);

WindowOptions mainWindowOptions() {
  WindowOptions o;
  o.name = "main";
  o.title = "zavik";
  o.width = o.height = 600;
  o.minWidth = o.minHeight = 600;
  o.centred = true;
  o.frameless = true;
  o.bgR = 63, o.bgG = 14, o.bgB = 64, o.bgA = 0;
  o.hidden = true;
  o.fileDrop = true;
  o.buttonsHidden = true;
  o.startPath = "/";
  return o;
}

Menu buildAppMenu(App& app) {
  using K = MenuItem::Kind;
  Menu m;
  m.submenus.push_back({"zavik",
                        {
                            {K::Role, "About", "", "about", nullptr},
                            {K::Separator},
                            {K::Action, "Preferences…", "CmdOrCtrl+,", "",
                             [&app] {
                               // The window may not exist yet; the settings event is emitted
                               // either way.
                               if (app.window) {
                                 app.window->show();
                                 app.window->focus();
                               }
                               app.emit("settings:open");
                             }},
                            {K::Separator},
                            {K::Role, "Services", "", "services", nullptr},
                            {K::Separator},
                            {K::Role, "Hide", "", "hide", nullptr},
                            {K::Role, "Hide Others", "", "hideothers", nullptr},
                            {K::Role, "Show All", "", "unhide", nullptr},
                            {K::Separator},
                            {K::Role, "Quit", "", "quit", nullptr},
                        }});
  m.submenus.push_back({"Edit", {{K::Role, "Edit", "", "editmenu", nullptr}}});
  m.submenus.push_back({"Developer",
                        {
                            {K::Action, "Toggle Log Panel", "CmdOrCtrl+l", "", [&app] { app.emit("toggle-logs"); }},
                            {K::Separator},
                            {K::Action, "Copy Logs to Clipboard", "CmdOrCtrl+Shift+l", "",
                             [&app] {
                               // The clipboard result is dropped, so the log line is written even
                               // if copying failed.
                               if (app.shellApp) (void)app.shellApp->setClipboardText(logsText(app));
                               app.log("INFO", "Logs copied to clipboard");
                             }},
                            {K::Action, "Clear Logs", "", "", [&app] { (void)ClearLogs(app); }},
                        }});
  return m;
}

void onFilesDropped(App& app, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  json::Writer w;
  // The payload is {"filenames":[...]}, the paths encoded as a JSON array of strings.
  w.raw("{\"filenames\":");
  json::encode(w, paths);
  w.raw("}");
  app.emit("drive:files-dropped", std::move(w.out));
}

std::string stderrStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of shared static storage, so concurrent callers do
  // not overwrite each other.
  localtime_r(&t, &tm);
  char buf[32];
  // The format gives 19 characters, which with the terminator fits the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace zv
