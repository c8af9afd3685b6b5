#include "huddles/huddle_window.h"

#include "host/app.h"
#include "host/bindings.h"

namespace zv {

WindowOptions huddleWindowOptions() {
  WindowOptions o;
  o.name = "huddle";
  o.title = "zavik \u2013 Huddle";
  o.width = 900, o.height = 640;
  o.minWidth = 640, o.minHeight = 480;
  o.centred = true;
  o.frameless = false;
  o.resizable = true;
  o.alwaysOnTop = false;
  o.buttonsHidden = true;
  o.bgR = 32, o.bgG = 33, o.bgB = 36, o.bgA = 255;
  o.hidden = false;
  o.fileDrop = false;
  o.startPath = "/huddle-window";
  return o;
}

namespace {

bool sameWindow(const std::weak_ptr<Window>& a, const std::shared_ptr<Window>& b) {
  return b && !a.owner_before(b) && !b.owner_before(a);
}

// Runs once per closed huddle window. A newer window may already have taken the slot; only the
// window that is closing is cleared.
void huddleWindowClosed(App& app, const std::weak_ptr<Window>& closing) {
  {
    std::lock_guard lock(app.huddleMu);
    if (sameWindow(closing, app.huddleWindow)) app.huddleWindow.reset();
  }
  app.log("INFO", "Huddle window closed");
  app.emit("huddle:window-closed");
}

}  // namespace

// The shell is asked to close a replaced or closed window only after huddleMu is released: a shell
// may run the closing hook at once, and the hook takes huddleMu itself.
Result<void> OpenHuddleWindow(App& app, std::string roomName, std::string displayName, bool withVideo,
                              std::string channelId, std::string label) {
  std::shared_ptr<Window> old;
  {
    std::lock_guard lock(app.huddleMu);
    app.huddleJoinInfo = std::make_shared<HuddleJoinInfo>(
        HuddleJoinInfo{std::move(roomName), std::move(displayName), withVideo, std::move(channelId), std::move(label)});
    old = std::exchange(app.huddleWindow, nullptr);
    if (app.shellApp) {
      auto w = app.shellApp->createWindow(huddleWindowOptions());
      app.huddleWindow = w;
      w->show();
      w->focus();
      app.log("INFO", "Opened huddle window");
      w->onClosed([&app, weak = std::weak_ptr<Window>(w)] { huddleWindowClosed(app, weak); });
    }
  }
  if (old) old->close();
  return {};
}

Result<void> CloseHuddleWindow(App& app) {
  std::shared_ptr<Window> w;
  {
    std::lock_guard lock(app.huddleMu);
    if (!app.huddleWindow) return {};
    w = std::exchange(app.huddleWindow, nullptr);
    app.log("INFO", "Closed huddle window programmatically");
  }
  w->close();
  return {};
}

// Showing, then toggling always-on-top, raises the window without leaving it pinned.
Result<void> FocusHuddleWindow(App& app) {
  std::lock_guard lock(app.huddleMu);
  if (!app.huddleWindow) return {};
  app.huddleWindow->show();
  app.huddleWindow->setAlwaysOnTop(true);
  app.huddleWindow->setAlwaysOnTop(false);
  return {};
}

Result<bool> IsHuddleWindowOpen(App& app) {
  std::lock_guard lock(app.huddleMu);
  return app.huddleWindow != nullptr;
}

Result<std::optional<HuddleJoinInfo>> GetHuddleJoinInfo(App& app) {
  std::lock_guard lock(app.huddleMu);
  if (!app.huddleJoinInfo) {
    app.log("WARN", "GetHuddleJoinInfo called but no join info stored");
    return std::optional<HuddleJoinInfo>{};
  }
  const HuddleJoinInfo& j = *app.huddleJoinInfo;
  app.log("INFO",
          "GetHuddleJoinInfo returning room=" + j.RoomName + " display=" + j.DisplayName + " channel=" + j.ChannelID);
  return std::optional<HuddleJoinInfo>(j);
}

void registerHuddleWindowBindings(Bindings& b) {
  b.add("OpenHuddleWindow", &OpenHuddleWindow);
  b.add("CloseHuddleWindow", &CloseHuddleWindow);
  b.add("FocusHuddleWindow", &FocusHuddleWindow);
  b.add("IsHuddleWindowOpen", &IsHuddleWindowOpen);
  b.add("GetHuddleJoinInfo", &GetHuddleJoinInfo);
}

}  // namespace zv
