#pragma once
// The browser shell: the UI in any browser over a loopback HTTP server.
//
// Protocol (automation relies on it):
//   - Listens on 127.0.0.1 only; prints "http://127.0.0.1:PORT/?key=KEY\n" on stdout when run() starts
//     serving, then opens that address in the user's browser unless told not to.
//   - Every request needs the key (query parameter "key", cookie "zavik_key" or header "X-Zavik-Key")
//     and a Host of 127.0.0.1:PORT or localhost:PORT; otherwise 403. A valid "key" parameter sets the
//     cookie and redirects to the same address without it (302 for GET/HEAD, 307 otherwise).
//   - POST /__zavik/call {"name", "args"} answers {"result": ...} or {"error": "..."}.
//   - GET /__zavik/events is a server-sent event stream: data: {"name": ..., "data": ...}.
//   - Everything else goes to the local web front.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "host/app.h"
#include "shell/web_handler.h"
#include "shell/window_shell.h"

namespace zv {

class Bindings;

struct BrowserShellOptions {
  std::string listen = "127.0.0.1:0";  // HOST:PORT; HOST must be 127.0.0.1 or localhost, port 0 = any
  bool open = true;                     // open the address in the browser when run() starts
};

// Limits of the shell; the defaults are the product's, tests shorten them.
struct BrowserShellTuning {
  std::chrono::milliseconds heartbeat{15000};  // ": ping" comment on every event stream
  size_t maxQueuedEvents = 8192;               // per page; a page further behind is dropped
  size_t maxQueuedBytes = size_t(32) << 20;    // per page, same rule
  size_t maxEventStreams = 32;                 // more open event streams are answered 503
};

// A window of the browser shell has no screen; it records what the page and the host asked of it.
class BrowserWindow : public Window {
 public:
  struct State {
    WindowOptions options;
    bool visible = false;
    bool closed = false;
    int width = 0, height = 0;
    int minWidth = 0, minHeight = 0;
    int r = 0, g = 0, b = 0, a = 0;
    bool minimised = false;
    bool maximised = false;
    bool alwaysOnTop = false;
    int centred = 0;  // times centred
    int focused = 0;  // times focused
    ButtonState buttons[3] = {ButtonState::Enabled, ButtonState::Enabled, ButtonState::Enabled};
    std::string title;
  };

  BrowserWindow(WindowOptions opts, std::function<void(BrowserWindow&)> onShow,
                std::function<void(BrowserWindow&)> onClose);
  std::string name() const override;
  void show() override;
  void hide() override;
  void focus() override;
  void close() override;
  void setAlwaysOnTop(bool on) override;
  void setButtonStates(ButtonState minimise, ButtonState maximise, ButtonState close) override;
  void setSize(int w, int h) override;
  void setMinSize(int w, int h) override;
  void center() override;
  void setBackgroundColour(int r, int g, int b, int a) override;
  void minimise() override;
  void toggleMaximise() override;
  void maximise() override;
  void restore() override;
  bool isMaximised() const override;
  void setTitle(std::string title) override;
  void onClosed(std::function<void()> hook) override;
  // A browser cannot hand over dropped files' paths: this hook never fires in this shell.
  void onFilesDropped(std::function<void(std::vector<std::string>)> hook) override;

  State state() const;

 private:
  mutable std::mutex mu_;
  State s_;
  bool everShown_ = false;
  std::function<void()> closedHook_;
  std::function<void(BrowserWindow&)> onShow_, onClose_;
};

class BrowserShell : public WindowShell {
 public:
  ~BrowserShell() override;

  std::shared_ptr<Window> createWindow(const WindowOptions& opts) override;
  void emit(std::string_view name, std::string payloadJson) override;
  Result<void> setClipboardText(std::string text) override;
  Result<std::string> clipboardText() override;
  Result<std::optional<std::string>> openFileDialog(const DialogOptions& opts) override;
  Result<std::optional<std::string>> saveFileDialog(const DialogOptions& opts) override;
  Result<void> openURL(const std::string& url) override;
  void setMenu(Menu menu) override;
  Result<void> run() override;
  void quit() override;
  void setShutdownHook(std::function<void()> hook) override;

  int port() const;
  // The address printed at start, key included.
  std::string url() const;
  // The page's window: the one named "main", else the first created; null before any.
  std::shared_ptr<BrowserWindow> mainWindow() const;
  std::shared_ptr<BrowserWindow> windowNamed(std::string_view name) const;
  // Pages currently subscribed to /__zavik/events.
  size_t eventStreams() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<BrowserShell>> makeBrowserShellWith(App&, const Bindings&, WebHandler,
                                                                    BrowserShellOptions, BrowserShellTuning);
  explicit BrowserShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds the listener (the key comes from ZAVIK_BROWSER_KEY or fresh randomness). Serving starts with
// run(). `front` may be empty: every other path then answers 404 "not found".
Result<std::unique_ptr<WindowShell>> makeBrowserShell(App& app, const Bindings& bindings, WebHandler front,
                                                      BrowserShellOptions opts);
Result<std::unique_ptr<BrowserShell>> makeBrowserShellWith(App& app, const Bindings& bindings, WebHandler front,
                                                           BrowserShellOptions opts, BrowserShellTuning tuning = {});

}  // namespace zv
