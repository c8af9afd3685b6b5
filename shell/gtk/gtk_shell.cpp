// The GTK shell's application: start-up, the queue to the GTK thread, the workers, windows as a
// set, clipboard, URLs and the run loop. Each window's concerns live in units of their own.
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/json.h"
#include "host/app.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace zv {

namespace gtkshell {

std::string validUtf8(std::string s) {
  // GTK's strings end at a NUL; everything else follows the house policy.
  std::erase(s, '\0');
  if (g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return s;
  return json::validUtf8(s);
}

namespace {

bool envOn(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

long residentKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Memory written by this process alone (smaps_rollup Private_Dirty): heap, stacks, relocated data.
long privateKiB() {
  std::ifstream f("/proc/self/smaps_rollup");
  std::string line;
  long sum = 0;
  while (std::getline(f, line))
    if (line.starts_with("Private_Dirty:")) sum += std::atol(line.c_str() + 14);
  return sum;
}

int64_t realtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void poolWorker(gpointer task, gpointer) {
  auto* fn = static_cast<std::function<void()>*>(task);
  (*fn)();
  delete fn;
}

gboolean drainSource(gpointer self) {
  static_cast<GtkShell*>(self)->drain();
  return G_SOURCE_REMOVE;
}

gboolean onUnixSignal(gpointer self) {
  static_cast<GtkShell*>(self)->quit();
  return G_SOURCE_CONTINUE;
}

void onActivate(GApplication*, gpointer) {}

}  // namespace

GtkShell::GtkShell(App& app, const Bindings& bindings, WebHandler front, GtkShellOptions opts)
    : app_(app),
      bindings_(bindings),
      front_(std::move(front)),
      opts_(std::move(opts)),
      mainThread_(std::this_thread::get_id()) {
  smoke_ = envOn("ZAVIK_SMOKE");
  devtools_ = envOn("ZAVIK_DEVTOOLS");
  trace_ = envOn("ZAVIK_STARTUP_TRACE");
  logToStderr_ = envOn("ZAVIK_LOG_STDERR");
  traceMark("shell-start");
  token_ = gtkbridge::newToken();
  runtime_ = gtkbridge::runtimeScript(token_);
  deliveryBody_ = gtkbridge::deliveryBody(token_);

  // The instance claimed at start owns the bus name; without a claim (tests, no session bus) every
  // shell is its own.
  gapp_ = takeClaimedApplication();
  if (!gapp_) {
    gapp_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(gapp_), nullptr, nullptr);
  }
  g_signal_connect(gapp_, "activate", G_CALLBACK(onActivate), nullptr);

  pool_ = g_thread_pool_new(poolWorker, nullptr, -1, FALSE, nullptr);
  // One thread keeps a page's window operations in the order it called them.
  opPool_ = g_thread_pool_new(poolWorker, nullptr, 1, FALSE, nullptr);

  std::string dataDir = std::string(g_get_user_data_dir()) + "/zavik/web";
  std::string cacheDir = std::string(g_get_user_cache_dir()) + "/zavik/web";
  // The network process reads its memory settings once, when the first data manager starts it.
  WebKitMemoryPressureSettings* netMemory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(netMemory, 128);
  webkit_memory_pressure_settings_set_conservative_threshold(netMemory, 0.5);
  webkit_memory_pressure_settings_set_strict_threshold(netMemory, 0.75);
  webkit_website_data_manager_set_memory_pressure_settings(netMemory);
  webkit_memory_pressure_settings_free(netMemory);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  // A chat page keeps growing with what it is sent: past a third of this limit the web process drops its
  // caches and collects, past half it does so harder (nothing is killed). Checked every few seconds so a
  // long session stays near its first figure.
  WebKitMemoryPressureSettings* webMemory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(webMemory, 384);
  webkit_memory_pressure_settings_set_conservative_threshold(webMemory, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(webMemory, 0.5);
  webkit_memory_pressure_settings_set_poll_interval(webMemory, 5);
  webContext_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                "memory-pressure-settings", webMemory, nullptr));
  webkit_memory_pressure_settings_free(webMemory);
  g_object_unref(data);
  // One page of our own, served from the program: no memory cache of other sites' resources, no
  // back-forward history of whole pages to keep.
  webkit_web_context_set_cache_model(webContext_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  registerPageScheme(*this);
  desktopStart();

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signalSources_.push_back(g_unix_signal_add(sig, onUnixSignal, this));
  traceMark("shell-ready");
}

GtkShell::~GtkShell() {
  loopOver_ = true;
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  // Nothing of the desktop may call into a shell that has gone.
  if (portal) {
    g_signal_handlers_disconnect_by_data(portal, this);
    g_object_unref(portal);
  }
  if (GtkSettings* s = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(s, this);
  if (opPool_) g_thread_pool_free(opPool_, FALSE, TRUE);
  if (pool_) g_thread_pool_free(pool_, FALSE, TRUE);
  for (guint s : signalSources_) g_source_remove(s);
  // The web context, the application and their windows stay until the process ends: WebKit does
  // not expect its context to be finalised while web processes may still talk to it.
}

void GtkShell::traceMark(const char* what) {
  if (!trace_) return;
  std::fprintf(stderr, "zavik-trace %s realtime_ns=%lld rss_kib=%ld private_kib=%ld\n", what,
               static_cast<long long>(realtimeNanos()), residentKiB(), privateKiB());
}

void GtkShell::post(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard l(qMu_);
    if (loopOver_) return;
    queue_.push_back(std::move(fn));
    schedule = !drainScheduled_;
    drainScheduled_ = true;
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, drainSource, this, nullptr);
}

void GtkShell::drain() {
  std::deque<std::function<void()>> q;
  {
    std::lock_guard l(qMu_);
    q.swap(queue_);
    drainScheduled_ = false;
  }
  for (auto& fn : q) fn();
  flush();
}

void GtkShell::runTask(std::function<void()> fn) {
  if (!pool_) return;
  g_thread_pool_push(pool_, new std::function<void()>(std::move(fn)), nullptr);
}

void GtkShell::runWindowOp(std::function<void()> fn) {
  if (!opPool_) return;
  g_thread_pool_push(opPool_, new std::function<void()>(std::move(fn)), nullptr);
}

std::shared_ptr<Window> GtkShell::createWindow(const WindowOptions& opts) {
  auto w = std::make_shared<GtkWin>(*this, opts);
  auto build = [this, w] {
    if (quitting_) return;
    windows_.push_back(w);
    w->build();
  };
  if (onShellThread()) build();
  else post(build);
  return w;
}

void GtkShell::windowGone(GtkWin* w) {
  std::erase_if(windows_, [w](const std::shared_ptr<GtkWin>& p) { return p.get() == w; });
}

GtkWin* GtkShell::windowOf(GtkWidget* widget) {
  for (auto& w : windows_)
    if (w->widget == widget) return w.get();
  return nullptr;
}

GtkWin* GtkShell::activeWindow() {
  if (GtkWindow* a = gtk_application_get_active_window(gapp_))
    if (GtkWin* w = windowOf(GTK_WIDGET(a))) return w;
  return windows_.empty() ? nullptr : windows_.front().get();
}

// ------------------------------------------------------------------ clipboard, URLs

Result<void> GtkShell::setClipboardText(std::string text) {
  auto set = [t = validUtf8(std::move(text))] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t.data(), gint(t.size()));
  };
  if (onShellThread()) set();
  else post(set);
  return {};
}

Result<std::string> GtkShell::clipboardText() {
  return await<std::string>([](std::function<void(Result<std::string>)> done) {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> d(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          (*d)(std::string(text ? text : ""));
        },
        new std::function<void(Result<std::string>)>(std::move(done)));
  });
}

Result<void> GtkShell::openURL(const std::string& url) {
  if (!onShellThread()) return openURLWithSystem(url);
  runTask([url] { (void)openURLWithSystem(url); });  // the opener may take a while to return
  return {};
}

// ------------------------------------------------------------------ run, quit

void GtkShell::setShutdownHook(std::function<void()> hook) {
  std::lock_guard l(hookMu_);
  shutdownHook_ = std::move(hook);
}

void GtkShell::runShutdownHook() {
  std::function<void()> hook;
  {
    std::lock_guard l(hookMu_);
    if (shutdownRan_) return;
    shutdownRan_ = true;
    hook = shutdownHook_;
  }
  if (hook) hook();
}

void GtkShell::quit() {
  if (onShellThread()) doQuit();
  else post([this] { doQuit(); });
}

void GtkShell::doQuit() {
  if (quitting_.exchange(true)) return;
  runShutdownHook();
  g_application_quit(G_APPLICATION(gapp_));
}

Result<void> GtkShell::run() {
  if (!onShellThread()) return fail("the GTK shell must run on the thread that created it");
  g_application_run(G_APPLICATION(gapp_), 0, nullptr);
  quitting_ = true;
  runShutdownHook();  // when the last window closed by itself
  // Windows still open close now, so that their closing hooks run before the loop is over.
  for (auto& w : std::vector<std::shared_ptr<GtkWin>>(windows_))
    if (w->widget) gtk_widget_destroy(w->widget);
  loopOver_ = true;
  {
    std::lock_guard l(qMu_);
    queue_.clear();
  }
  // Running bindings, operations and hooks finish; queued calls are skipped.
  g_thread_pool_free(opPool_, FALSE, TRUE);
  opPool_ = nullptr;
  g_thread_pool_free(pool_, FALSE, TRUE);
  pool_ = nullptr;
  return {};
}

}  // namespace gtkshell

std::unique_ptr<WindowShell> makeGtkShell(App& app, const Bindings& bindings, WebHandler front, GtkShellOptions opts) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "zavik: cannot open the display for the GTK shell\n");
    return nullptr;
  }
  g_set_prgname("zavik");
  g_set_application_name("zavik");
  return std::make_unique<gtkshell::GtkShell>(app, bindings, std::move(front), std::move(opts));
}

}  // namespace zv
