#pragma once
// The GTK shell's classes, shared by its sources and its own tests.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/gtk/bridge.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/window_state.h"

namespace zv::gtkshell {

class GtkShell;

// A top-level window with its web view. Every operation may be called from any thread; GTK work
// happens on the shell's thread, in the order the calls were made.
class GtkWin final : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkShell& shell, WindowOptions opts) : shell_(shell), opts_(std::move(opts)) {}

  std::string name() const override { return opts_.name; }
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
  void onFilesDropped(std::function<void(std::vector<std::string>)> hook) override;

  // Shell thread only.
  void build();
  void doShow();
  void doResize(int w, int h);
  void doCenter();
  void doSetMinSize(int w, int h);
  void doSetBackground(int r, int g, int b, int a);
  void destroyed();
  void dropped(std::vector<std::string> paths);
  const WindowOptions& options() const { return opts_; }
  GtkShell& shell() const { return shell_; }

  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* header = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::atomic<bool> maximisedNow{false};  // kept by window-state-event, read from any thread
  uint64_t generation = 0;                // committed page loads; results of an earlier page are dropped
  bool appDocument = false;               // the committed top-frame document is one of the UI's own
  gtkbridge::Batch outbox;
  GdkRGBA background{1, 1, 1, 1};
  bool smokeRan = false;
  // A resize is applied when the window system confirms it; centring right after one uses the
  // size asked for, not the size the window still has.
  int pendingWidth = 0, pendingHeight = 0;
  int configuredWidth = 0, configuredHeight = 0;
  int minWidth = 0, minHeight = 0;
  // The main window's placement is remembered once the page has grown it from its splash (its
  // first centring); saves wait for the moves to settle.
  bool remembers = false, grown = false;
  guint saveTimer = 0;

 private:
  template <class F>
  void onShell(F&& f);
  GtkShell& shell_;
  WindowOptions opts_;
  std::mutex hookMu_;
  bool gone_ = false;
  std::function<void()> closedHook_;
  std::function<void(std::vector<std::string>)> dropHook_;
};

class GtkShell final : public WindowShell {
 public:
  GtkShell(App& app, const Bindings& bindings, WebHandler front, GtkShellOptions opts = {});
  ~GtkShell() override;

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
  void showAbout() override;
  void setSpellChecking(bool enabled, std::vector<std::string> languages);

  // Runs fn on the shell's thread after what was posted before it. Dropped once the loop is over.
  void post(std::function<void()> fn);
  bool onShellThread() const { return std::this_thread::get_id() == mainThread_; }
  // Runs fn on a worker thread of the shell.
  void runTask(std::function<void()> fn);
  // Runs fn on the one worker of the pages' window operations, after those called before it.
  void runWindowOp(std::function<void()> fn);
  // Starts an operation on the shell's thread and waits for its answer (from any thread).
  template <class T>
  Result<T> await(std::function<void(std::function<void(Result<T>)>)> start);

  // Shell thread only.
  void windowGone(GtkWin* w);
  void handleMessage(GtkWin& w, std::string_view message);
  void handleScheme(WebKitURISchemeRequest* request);
  void pageLoaded(GtkWin& w);
  GtkWin* windowOf(GtkWidget* widget);
  GtkWin* activeWindow();
  const std::vector<std::shared_ptr<GtkWin>>& windows() const { return windows_; }
  WebKitWebContext* webContext() const { return webContext_; }
  GtkApplication* application() const { return gapp_; }
  const std::string& runtimeScript() const { return runtime_; }
  bool smoke() const { return smoke_; }
  bool devtools() const { return devtools_; }
  const GtkShellOptions& options() const { return opts_; }
  // desktop.cpp: the remembered placement applied to a grown main window, and saved after moves.
  bool restorePlacement(GtkWin& w);
  void placementChanged(GtkWin& w);
  void savePlacement(GtkWin& w);
  void traceMark(const char* what);

  void drain();
  // desktop.cpp
  void desktopStart();  // icon, instance, colour scheme, spell checking
  void colorSchemeChanged();
  int commandLine(GApplicationCommandLine* cmd);
  int portalScheme = -1;         // the portal's color-scheme: 0 none, 1 dark, 2 light; -1 not known
  GDBusProxy* portal = nullptr;  // the settings portal, once reached
  GCancellable* desktopCancellable() const { return cancel_; }

 private:
  void flush();
  void doQuit();
  void runShutdownHook();
  void deliverResult(const std::weak_ptr<GtkWin>& w, uint64_t generation, int64_t id, bool ok, std::string text);
  Result<std::optional<std::string>> fileDialog(bool save, const DialogOptions& opts);

  App& app_;
  const Bindings& bindings_;
  WebHandler front_;
  GtkShellOptions opts_;
  GCancellable* cancel_ = nullptr;
  std::string lastScheme_;
  std::thread::id mainThread_;
  GtkApplication* gapp_ = nullptr;
  WebKitWebContext* webContext_ = nullptr;
  GThreadPool* pool_ = nullptr;
  GThreadPool* opPool_ = nullptr;
  std::string token_, runtime_, deliveryBody_;
  std::vector<std::shared_ptr<GtkWin>> windows_;
  std::vector<guint> signalSources_;

  std::mutex qMu_;
  std::deque<std::function<void()>> queue_;
  bool drainScheduled_ = false;
  std::atomic<bool> loopOver_{false};
  std::atomic<bool> quitting_{false};

  std::mutex hookMu_;
  std::function<void()> shutdownHook_;
  bool shutdownRan_ = false;

  Menu menu_;
  bool smoke_ = false, devtools_ = false, trace_ = false, logToStderr_ = false;
  std::atomic<bool> firstCall_{false};
};

// Pieces of one window, each in the unit of its concern; shell thread only.
void installBridge(GtkWin& w);             // messages.cpp: the runtime script and the message channel
void connectNavigation(GtkWin& w);         // navigation.cpp: policy decisions, loads, web process ends
void connectPermissions(GtkWin& w);        // permissions.cpp
void connectContextMenu(GtkWin& w);        // menu.cpp
void registerPageScheme(GtkShell& shell);  // scheme.cpp
// desktop.cpp: the application claimed by claimGtkInstance, if any (taken once).
GtkApplication* takeClaimedApplication();

// GVariant and GTK take NUL-free UTF-8 only: NULs are dropped, ill-formed sequences become U+FFFD.
std::string validUtf8(std::string s);
// The current top-frame document of the window's view is one of the UI's own.
bool showsAppDocument(const GtkWin& w);

template <class T>
Result<T> GtkShell::await(std::function<void(std::function<void(Result<T>)>)> start) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> r;
  };
  auto st = std::make_shared<State>();
  auto done = [st](Result<T> r) {
    std::lock_guard l(st->mu);
    if (!st->r) st->r.emplace(std::move(r));
    st->cv.notify_all();
  };
  if (onShellThread()) {
    // On the shell's own thread the answer can only come from a nested loop.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    start([done, loop](Result<T> r) {
      done(std::move(r));
      g_main_loop_quit(loop);
    });
    bool answered;
    {
      std::lock_guard l(st->mu);
      answered = st->r.has_value();
    }
    if (!answered) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    std::lock_guard l(st->mu);
    return std::move(*st->r);
  }
  if (loopOver_) return fail("the application is quitting");
  post([start, done] { start(done); });
  std::unique_lock l(st->mu);
  while (!st->r) {
    st->cv.wait_for(l, std::chrono::milliseconds(100));
    if (!st->r && loopOver_) return fail("the application is quitting");
  }
  return std::move(*st->r);
}

}  // namespace zv::gtkshell
