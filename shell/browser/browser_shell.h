#pragma once
// The browser shell: the UI in any browser over a loopback HTTP server.
//
// Protocol (automation relies on it):
//   - Listens on 127.0.0.1 only; prints "http://127.0.0.1:PORT/?key=KEY\n" on stdout when run() starts
//     serving, then opens "http://127.0.0.1:PORT/?code=CODE" (single use) in the user's browser unless
//     told not to.
//   - Admission (admission.h): the "X-Zavik-Key" header, or the session cookie that "?key=" or "?code="
//     sets, on requests the browser marks as the shell's own origin.
//   - POST /__zavik/call {"name", "args"} answers {"result": ...} or {"error": "..."}.
//   - GET /__zavik/events is a server-sent event stream: data: {"name": ..., "data": ...}.
//   - Everything else goes to the local web front.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "host/app.h"
#include "shell/browser/browser_window.h"
#include "shell/web_handler.h"
#include "shell/window_shell.h"

namespace zv {

class Bindings;

struct BrowserShellOptions {
  std::string listen = "127.0.0.1:0";  // HOST:PORT; HOST must be 127.0.0.1 or localhost, port 0 = any
  bool open = true;                    // open the address in the browser when run() starts
};

// Limits of the shell; the defaults are the product's, tests shorten them.
struct BrowserShellTuning {
  std::chrono::milliseconds heartbeat{15000};  // ": ping" comment on every event stream
  size_t maxQueuedEvents = 8192;               // per page; a page further behind is dropped
  size_t maxQueuedBytes = size_t(32) << 20;    // per page, same rule
  size_t maxEventStreams = 32;                 // more open event streams are answered 503
  // Small answers of the front's in-memory routes (all but /web-proxy, /api/ and /models/) go out from
  // the I/O thread. Off for a front whose other routes may block.
  bool inlineFront = true;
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
  Result<void> queueDialogAnswer(std::optional<std::string> path) override;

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
