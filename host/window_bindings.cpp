// Small bindings over the main window.
#include "host/app.h"
#include "host/bindings.h"

namespace zv {

Result<void> ShowWindowButtons(App& app) {
  if (!app.window) return {};
  app.window->setButtonStates(ButtonState::Enabled, ButtonState::Enabled, ButtonState::Enabled);
  return {};
}

// Showing, then toggling always-on-top, raises the window above others on every desktop.
Result<void> FocusMainWindow(App& app) {
  if (!app.window) return {};
  app.window->show();
  app.window->setAlwaysOnTop(true);
  app.window->setAlwaysOnTop(false);
  app.window->focus();
  return {};
}

void registerWindowBindings(Bindings& b) {
  b.add("ShowWindowButtons", &ShowWindowButtons);
  b.add("FocusMainWindow", &FocusMainWindow);
}

}  // namespace zv
