#include "shell/gtk/gtk_shell.h"

#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/json.h"
#include "core/text.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace zv {

namespace gtkshell {

using gtkbridge::Call;
using gtkbridge::isOwnPage;

namespace {

bool envOn(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
}

// D-Bus, GVariant and GTK take UTF-8 only.
std::string validUtf8(std::string s) {
  if (g_utf8_validate(s.data(), gssize(s.size()), nullptr) && s.find('\0') == std::string::npos) return s;
  std::erase(s, '\0');
  gchar* fixed = g_utf8_make_valid(s.data(), gssize(s.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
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

// A minimal page for builds without a local web front.
constexpr std::string_view kFallbackPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>zavik</title></head>
<body style="background:#3F0E40;color:#fff;font-family:sans-serif;display:grid;place-items:center;height:100vh;margin:0">
<p>zavik: this build serves no user interface.</p>
<script>if (window.__zavik) window.__zavik.call('window.Show', []);</script>
</body></html>)";

// The page-side self-check of the smoke test: a binding call, the events, a desktop notification
// with its click, the badge. Every step reports through the log, which ZAVIK_LOG_STDERR mirrors.
constexpr std::string_view kSmokeScript = R"JS((async () => {
  const z = window.__zavik;
  const log = (m) => z.call('main.App.LogFromJS', ['INFO', 'smoke: ' + m]);
  try {
    z.onEvent((name, data) => {
      if (name === 'notification:navigate') log('event notification:navigate ' + JSON.stringify(data));
    });
    const logs = await z.call('main.App.GetLogs', []);
    await log('bridge ok, GetLogs returned ' + (Array.isArray(logs) ? 'an array' : typeof logs));
    await log('page ' + location.href + ' crossOriginIsolated=' + self.crossOriginIsolated);
    await z.call('main.App.SetWindowFocused', [false]);
    const sent = await z.call('main.App.NotifyNewMessage', ['Smoke Tester', 'u-smoke', 'smoke', 'c-smoke', 'hello from the smoke test', false]);
    await log('NotifyNewMessage returned ' + sent);
    await z.call('main.App.SetBadgeCount', [3]);
    await log('badge set');
    try {
      await z.call('main.App.NoSuchBinding', []);
    } catch (e) {
      await log('unknown binding rejected: ' + e.message);
    }
  } catch (e) {
    await log('FAILED ' + (e && e.message ? e.message : e));
  }
})();)JS";

}  // namespace

// ------------------------------------------------------------------ window

template <class F>
void GtkWin::onShell(F&& f) {
  shell_.post([self = shared_from_this(), f = std::forward<F>(f)]() mutable {
    if (self->widget) f(*self);
  });
}

void GtkWin::show() {
  onShell([](GtkWin& w) { w.doShow(); });
}
void GtkWin::hide() {
  onShell([](GtkWin& w) { gtk_widget_hide(w.widget); });
}
void GtkWin::focus() {
  onShell([](GtkWin& w) {
    if (gtk_widget_get_visible(w.widget)) gtk_window_present(GTK_WINDOW(w.widget));
    if (w.view) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
void GtkWin::close() {
  onShell([](GtkWin& w) { gtk_widget_destroy(w.widget); });
}
void GtkWin::setAlwaysOnTop(bool on) {
  onShell([on](GtkWin& w) { gtk_window_set_keep_above(GTK_WINDOW(w.widget), on); });
}
// Frameless windows draw their own caption; framed ones show the enabled buttons in their header.
void GtkWin::setButtonStates(ButtonState minimise, ButtonState maximise, ButtonState close) {
  onShell([minimise, maximise, close](GtkWin& w) {
    if (!w.header) return;
    std::string layout = ":";
    auto add = [&](ButtonState s, const char* name) {
      if (s != ButtonState::Enabled) return;
      if (layout.size() > 1) layout += ',';
      layout += name;
    };
    add(minimise, "minimize");
    add(maximise, "maximize");
    add(close, "close");
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(w.header), layout.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(w.header), layout.size() > 1);
  });
}
void GtkWin::setSize(int width, int height) {
  onShell([width, height](GtkWin& w) { w.doResize(width, height); });
}
void GtkWin::setMinSize(int width, int height) {
  onShell([width, height](GtkWin& w) { w.doSetMinSize(width, height); });
}
void GtkWin::center() {
  onShell([](GtkWin& w) { w.doCenter(); });
}
void GtkWin::setBackgroundColour(int r, int g, int b, int a) {
  onShell([r, g, b, a](GtkWin& w) { w.doSetBackground(r, g, b, a); });
}
void GtkWin::minimise() {
  onShell([](GtkWin& w) { gtk_window_iconify(GTK_WINDOW(w.widget)); });
}
void GtkWin::toggleMaximise() {
  onShell([](GtkWin& w) {
    if (gtk_window_is_maximized(GTK_WINDOW(w.widget))) gtk_window_unmaximize(GTK_WINDOW(w.widget));
    else gtk_window_maximize(GTK_WINDOW(w.widget));
  });
}
void GtkWin::maximise() {
  onShell([](GtkWin& w) { gtk_window_maximize(GTK_WINDOW(w.widget)); });
}
void GtkWin::restore() {
  onShell([](GtkWin& w) {
    gtk_window_unmaximize(GTK_WINDOW(w.widget));
    gtk_window_deiconify(GTK_WINDOW(w.widget));
  });
}
bool GtkWin::isMaximised() const { return maximisedNow.load(); }
void GtkWin::setTitle(std::string title) {
  onShell([title = validUtf8(std::move(title))](GtkWin& w) {
    gtk_window_set_title(GTK_WINDOW(w.widget), title.c_str());
    if (w.header) gtk_header_bar_set_title(GTK_HEADER_BAR(w.header), title.c_str());
  });
}

// The hook runs once, on a worker, for a window that has gone; registering it late still runs it.
void GtkWin::onClosed(std::function<void()> hook) {
  {
    std::lock_guard l(hookMu_);
    if (!gone_) {
      closedHook_ = std::move(hook);
      return;
    }
  }
  if (hook) shell_.runTask(std::move(hook));
}

void GtkWin::onFilesDropped(std::function<void(std::vector<std::string>)> hook) {
  std::lock_guard l(hookMu_);
  dropHook_ = std::move(hook);
}

void GtkWin::destroyed() {
  std::function<void()> hook;
  {
    std::lock_guard l(hookMu_);
    gone_ = true;
    hook = std::move(closedHook_);
    closedHook_ = nullptr;
  }
  if (content) g_signal_handlers_disconnect_by_data(content, this);
  if (view) g_signal_handlers_disconnect_by_data(view, this);
  widget = nullptr;
  view = nullptr;
  header = nullptr;
  content = nullptr;
  outbox.take();
  if (hook) shell_.runTask(std::move(hook));
}

void GtkWin::dropped(std::vector<std::string> paths) {
  std::function<void(std::vector<std::string>)> hook;
  {
    std::lock_guard l(hookMu_);
    hook = dropHook_;
  }
  if (hook) shell_.runTask([hook, paths = std::move(paths)]() mutable { hook(std::move(paths)); });
}

void GtkWin::doShow() {
  gtk_widget_show(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

void GtkWin::doResize(int width, int height) {
  pendingWidth = std::max(1, width);
  pendingHeight = std::max(1, height);
  gtk_window_resize(GTK_WINDOW(widget), pendingWidth, pendingHeight);
}

void GtkWin::doSetMinSize(int width, int height) {
  GdkGeometry g{};
  g.min_width = std::max(0, width);
  g.min_height = std::max(0, height);
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &g, GDK_HINT_MIN_SIZE);
  int cw = pendingWidth, ch = pendingHeight;
  if (cw == 0) gtk_window_get_size(GTK_WINDOW(widget), &cw, &ch);
  if (cw < g.min_width || ch < g.min_height) doResize(std::max(cw, g.min_width), std::max(ch, g.min_height));
}

// Centred on the monitor that holds the window (the primary one before it is shown), using the
// size it was last asked to take.
void GtkWin::doCenter() {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(widget)) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(mon, &area);
  int w = pendingWidth, h = pendingHeight;
  if (w == 0) gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  gtk_window_move(GTK_WINDOW(widget), area.x + std::max(0, (area.width - w) / 2), area.y + std::max(0, (area.height - h) / 2));
}

void GtkWin::doSetBackground(int r, int g, int b, int a) {
  auto c = [](int v) { return std::clamp(v, 0, 255) / 255.0; };
  background = GdkRGBA{c(r), c(g), c(b), c(a)};
  if (view) webkit_web_view_set_background_color(view, &background);
  gtk_widget_queue_draw(widget);
}

namespace {

gboolean drawBackground(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  const GdkRGBA& c = w->background;
  bool translucent = gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
  cairo_save(cr);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, translucent ? c.alpha : 1.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (e->width != w->configuredWidth || e->height != w->configuredHeight) {
    w->configuredWidth = e->width;
    w->configuredHeight = e->height;
    w->pendingWidth = w->pendingHeight = 0;
  }
  return FALSE;
}

void onDestroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  g_signal_handlers_disconnect_by_data(widget, data);
  GtkShell& shell = *static_cast<GtkShell*>(g_object_get_data(G_OBJECT(widget), "zavik-shell"));
  w->destroyed();
  shell.windowGone(w);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->view) return;
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->widget), "zavik-shell"));
  shell->handleMessage(*w, text ? text : "");
  g_free(text);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->widget) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++w->generation;
    w->outbox.take();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->widget), "zavik-shell"))->pageLoaded(*w);
  }
}

gboolean onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "zavik: the page's web process ended (%s); reloading\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
  return FALSE;
}

bool isWebAddress(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:");
}

// The main frame stays on our own pages. Links that leave them open in the user's browser; inline
// frames may show outside pages (they never reach the bridge).
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  auto* shell = w->widget ? static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->widget), "zavik-shell")) : nullptr;
  auto openOutside = [shell](const char* uri) {
    if (shell && uri && isWebAddress(uri)) shell->runTask([u = std::string(uri)] { (void)openURLWithSystem(u); });
  };
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      openOutside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
      if (uri && isOwnPage(uri)) return FALSE;
      openOutside(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Camera and microphone for huddles, only ever for our own pages; nothing else is granted.
gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  bool own = uri && isOwnPage(uri);
  if (own && (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request) ||
              WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void onDragData(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                gpointer user) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;  // not a file drop: the page handles it
  std::string list;
  for (gchar** u = uris; *u; ++u) list += std::string(*u) + "\r\n";
  g_strfreev(uris);
  auto paths = gtkbridge::filePathsFromUriList(list);
  if (paths.empty()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  static_cast<GtkWin*>(user)->dropped(std::move(paths));
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  if (!w->widget) return FALSE;
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->widget), "zavik-shell"));
  // The application menu, which GTK desktops do not show for a window without a menu bar.
  WebKitContextMenu* sub = webkit_context_menu_new();
  struct Item {
    const char* action;
    const char* label;
  };
  for (auto [action, label] : {Item{"item-preferences", "Preferences…"}, Item{"item-toggle-log-panel", "Toggle Log Panel"},
                               Item{"item-copy-logs-to-clipboard", "Copy Logs to Clipboard"},
                               Item{"item-clear-logs", "Clear Logs"}, Item{"about", "About zavik"}}) {
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(shell->application()), action);
    if (a) webkit_context_menu_append(sub, webkit_context_menu_item_new_from_gaction(a, label, nullptr));
  }
  if (webkit_context_menu_get_n_items(sub) == 0) {
    g_object_unref(sub);
    return FALSE;
  }
  // Editing items stay; browsing ones would take the single page of the app elsewhere.
  for (GList* l = webkit_context_menu_get_items(menu); l;) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    l = l->next;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  if (webkit_context_menu_get_n_items(menu) > 0) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  webkit_context_menu_append(menu, webkit_context_menu_item_new_with_submenu("zavik", sub));
  return FALSE;
}

}  // namespace

void GtkWin::build() {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  widget = win;
  g_object_set_data(G_OBJECT(win), "zavik-shell", &shell_);
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_application(gw, shell_.application());
  gtk_window_set_title(gw, validUtf8(opts_.title).c_str());
  gtk_window_set_default_size(gw, std::max(1, opts_.width), std::max(1, opts_.height));
  gtk_window_set_resizable(gw, opts_.resizable);
  gtk_window_set_keep_above(gw, opts_.alwaysOnTop);
  if (opts_.centred) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (opts_.frameless) {
    gtk_window_set_decorated(gw, FALSE);
  } else if (opts_.buttonsHidden) {
    // A title bar of our own carries the title without caption buttons.
    header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), validUtf8(opts_.title).c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), FALSE);
    gtk_widget_show(header);
    gtk_window_set_titlebar(gw, header);
  }
  if (opts_.minWidth > 0 || opts_.minHeight > 0) doSetMinSize(opts_.minWidth, opts_.minHeight);

  // Translucency needs a compositor; without one the colour is painted opaque.
  GdkScreen* screen = gtk_widget_get_screen(win);
  if (opts_.bgA < 255 && gdk_screen_is_composited(screen))
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
  gtk_widget_set_app_paintable(win, TRUE);
  g_signal_connect(win, "draw", G_CALLBACK(drawBackground), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(win, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     static_cast<GtkWin*>(self)->maximisedNow = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   this);

  content = webkit_user_content_manager_new();
  const char* allow[] = {"zavik://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(shell_.runtimeScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::zavik", G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, gtkbridge::kHandlerName);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, shell_.devtools());
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell_.smoke() || shell_.devtools());
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.webContext(), "user-content-manager",
                                      content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);  // the view holds it
  doSetBackground(opts_.bgR, opts_.bgG, opts_.bgB, opts_.bgA);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessGone), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);
  if (opts_.fileDrop) g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragData), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), this);

  if (opts_.name == "main") shell_.traceMark("page-load-start");
  webkit_web_view_load_uri(view, gtkbridge::pageUri(opts_.startPath).c_str());
  if (!opts_.hidden) doShow();
}

// ------------------------------------------------------------------ shell

namespace {

void schemeRequest(WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->handleScheme(request); }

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

GtkShell::GtkShell(App& app, const Bindings& bindings, WebHandler front)
    : app_(app), bindings_(bindings), front_(std::move(front)), mainThread_(std::this_thread::get_id()) {
  smoke_ = envOn("ZAVIK_SMOKE");
  devtools_ = envOn("ZAVIK_DEVTOOLS");
  trace_ = envOn("ZAVIK_STARTUP_TRACE");
  logToStderr_ = envOn("ZAVIK_LOG_STDERR");
  traceMark("shell-start");
  token_ = gtkbridge::newToken();
  runtime_ = gtkbridge::runtimeScript(token_);
  deliveryBody_ = gtkbridge::deliveryBody(token_);

  // Every start is a process of its own: no single-instance negotiation, no bus name.
  gapp_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(gapp_, "activate", G_CALLBACK(onActivate), nullptr);
  g_application_register(G_APPLICATION(gapp_), nullptr, nullptr);

  pool_ = g_thread_pool_new(poolWorker, nullptr, -1, FALSE, nullptr);

  std::string dataDir = std::string(g_get_user_data_dir()) + "/zavik/web";
  std::string cacheDir = std::string(g_get_user_cache_dir()) + "/zavik/web";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(),
                                                                   "base-cache-directory", cacheDir.c_str(), nullptr);
  webContext_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(webContext_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, "zavik");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "zavik");
  webkit_web_context_register_uri_scheme(webContext_, "zavik", schemeRequest, this, nullptr);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) signalSources_.push_back(g_unix_signal_add(sig, onUnixSignal, this));
  traceMark("shell-ready");
}

GtkShell::~GtkShell() {
  loopOver_ = true;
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

// One delivery per page and drain: the batch is a JSON text handed over as a string argument.
void GtkShell::flush() {
  for (auto& w : windows_) {
    if (!w->view || w->outbox.empty()) continue;
    std::string batch = w->outbox.take();
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !isOwnPage(uri)) continue;  // a page that is not ours never receives host data
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(validUtf8(std::move(batch)).c_str()));
    webkit_web_view_call_async_javascript_function(w->view, deliveryBody_.c_str(), -1, g_variant_builder_end(&args),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkShell::runTask(std::function<void()> fn) {
  if (!pool_) return;
  g_thread_pool_push(pool_, new std::function<void()>(std::move(fn)), nullptr);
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

void GtkShell::emit(std::string_view name, std::string payloadJson) {
  if (logToStderr_ && name == "log-entry") {
    std::fprintf(stderr, "zavik-log %s\n", payloadJson.c_str());
    std::fflush(stderr);
  }
  post([this, name = std::string(name), payload = std::move(payloadJson)] {
    for (auto& w : windows_)
      if (w->view) w->outbox.event(name, payload);
  });
}

void GtkShell::deliverResult(const std::weak_ptr<GtkWin>& weak, uint64_t generation, int64_t id, bool ok,
                             std::string text) {
  post([weak, generation, id, ok, text = std::move(text)] {
    auto w = weak.lock();
    if (!w || !w->view || w->generation != generation) return;
    if (ok) w->outbox.result(id, text);
    else w->outbox.error(id, text);
  });
}

void GtkShell::handleMessage(GtkWin& w, std::string_view message) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri || !isOwnPage(uri)) return;
  auto call = gtkbridge::parseCall(message, token_);
  if (!call) return;  // nothing to answer: without the token there is no page of ours to answer to
  if (!firstCall_.exchange(true)) {
    if (trace_) std::fprintf(stderr, "zavik-trace first-call name=%s\n", call->name.c_str());
    traceMark("first-call");
  }
  std::weak_ptr<GtkWin> weak = w.shared_from_this();
  uint64_t generation = w.generation;
  if (call->name.starts_with("window.") || call->name.starts_with("clipboard.")) {
    windowOp(w, *call);
    return;
  }
  if (!call->name.starts_with(kBindingPrefix)) {
    deliverResult(weak, generation, call->id, false, "unknown binding: " + call->name);
    return;
  }
  runTask([this, weak, generation, c = std::move(*call)] {
    if (quitting_) return;
    auto r = bindings_.call(app_, c.name, c.args);
    if (r) deliverResult(weak, generation, c.id, true, std::move(*r));
    else deliverResult(weak, generation, c.id, false, r.error().text());
  });
}

// The page's operations on its own window and the clipboard, run where GTK lives.
void GtkShell::windowOp(GtkWin& w, const Call& c) {
  std::weak_ptr<GtkWin> weak = w.shared_from_this();
  uint64_t generation = w.generation;
  auto answer = [&](bool ok, std::string text) { deliverResult(weak, generation, c.id, ok, std::move(text)); };
  json::Value args;
  if (auto parsed = json::parse(c.args); parsed && parsed->is_array()) args = std::move(*parsed);
  else return answer(false, c.name + ": arguments must be a JSON array");
  auto numbers = [&](size_t n, std::vector<int>& out) {
    if (args.size() != n) return false;
    for (const auto& a : args) {
      if (!a.is_number()) return false;
      out.push_back(int(std::lround(a.get<double>())));
    }
    return true;
  };
  auto needNumbers = [&](size_t n) { return c.name + ": expected " + std::to_string(n) + " numbers"; };
  GtkWindow* gw = GTK_WINDOW(w.widget);
  const std::string& n = c.name;
  std::vector<int> v;

  if (n == "window.Show") w.doShow();
  else if (n == "window.Hide") gtk_widget_hide(w.widget);
  else if (n == "window.SetSize") {
    if (!numbers(2, v)) return answer(false, needNumbers(2));
    w.doResize(v[0], v[1]);
  } else if (n == "window.SetMinSize") {
    if (!numbers(2, v)) return answer(false, needNumbers(2));
    w.doSetMinSize(v[0], v[1]);
  } else if (n == "window.Center") {
    w.doCenter();
  } else if (n == "window.SetBackgroundColour") {
    if (!numbers(4, v)) return answer(false, needNumbers(4));
    w.doSetBackground(v[0], v[1], v[2], v[3]);
  } else if (n == "window.Minimise") gtk_window_iconify(gw);
  else if (n == "window.Maximise") gtk_window_maximize(gw);
  else if (n == "window.Restore") {
    gtk_window_unmaximize(gw);
    gtk_window_deiconify(gw);
  } else if (n == "window.ToggleMaximise") {
    if (gtk_window_is_maximized(gw)) gtk_window_unmaximize(gw);
    else gtk_window_maximize(gw);
  } else if (n == "window.IsMaximised") {
    return answer(true, gtk_window_is_maximized(gw) ? "true" : "false");
  } else if (n == "window.SetTitle") {
    if (args.size() != 1 || !args[0].is_string()) return answer(false, n + ": expected a string");
    gtk_window_set_title(gw, validUtf8(args[0].get<std::string>()).c_str());
  } else if (n == "window.Quit") {
    answer(true, "null");
    quit();
    return;
  } else if (n == "clipboard.SetText") {
    if (args.size() != 1 || !args[0].is_string()) return answer(false, n + ": expected a string");
    std::string t = validUtf8(args[0].get<std::string>());
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), t.data(), gint(t.size()));
  } else if (n == "clipboard.GetText") {
    struct Pending {
      GtkShell* shell;
      std::weak_ptr<GtkWin> weak;
      uint64_t generation;
      int64_t id;
    };
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          p->shell->deliverResult(p->weak, p->generation, p->id, true, json::quoteString(text ? text : ""));
        },
        new Pending{this, weak, generation, c.id});
    return;
  } else {
    return answer(false, "unknown window operation: " + n);
  }
  answer(true, "null");
}

void GtkShell::pageLoaded(GtkWin& w) {
  if (!smoke_ || w.smokeRan || w.options().name != "main" || !w.view) return;
  w.smokeRan = true;
  webkit_web_view_evaluate_javascript(w.view, kSmokeScript.data(), gssize(kSmokeScript.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ------------------------------------------------------------------ page scheme

namespace {

// Pipes a streamed body into WebKit. A write waits while WebKit has not read what came before,
// and gives up once the page has gone or the shell has stopped.
class SocketSink final : public BodySink {
 public:
  SocketSink(int fd, const std::atomic<bool>& stopped) : fd_(fd), stopped_(stopped) {}
  bool write(std::string_view chunk) override {
    while (!chunk.empty()) {
      if (stopped_) return false;
      ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        chunk.remove_prefix(size_t(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;  // the page went away
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopped_;
};

struct SchemeReply {
  int status = 200;
  http::Headers headers;
  GInputStream* stream = nullptr;  // owned until handed to WebKit
  gint64 length = -1;
  ~SchemeReply() {
    if (stream) g_object_unref(stream);
  }
};

void finishScheme(WebKitURISchemeRequest* request, SchemeReply& r) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(r.stream, r.length);
  g_object_unref(r.stream);
  r.stream = nullptr;
  webkit_uri_scheme_response_set_status(resp, guint(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

GInputStream* bytesStream(std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return s;
}

}  // namespace

// Every request of the pages goes to the local web front on a worker; the answer is handed back
// to WebKit on the shell's thread.
void GtkShell::handleScheme(WebKitURISchemeRequest* request) {
  WebRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method && *method ? method : "GET";
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri;
  rest.remove_prefix(std::min(rest.size(), gtkbridge::kScheme.size() + 3));  // "zavik://"
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  size_t q = target.find('?');
  req.path = text::percentDecode(target.substr(0, q));
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h, [](const char* name, const char* value, gpointer out) {
          static_cast<http::Headers*>(out)->emplace_back(name, value);
        },
        &req.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    req.body = [body = std::shared_ptr<GInputStream>(body, g_object_unref)](char* buf, size_t cap) -> size_t {
      gssize n = g_input_stream_read(body.get(), buf, cap, nullptr, nullptr);
      return n > 0 ? size_t(n) : 0;
    };
  }
  bool ownHost = host == "app";
  g_object_ref(request);
  runTask([this, request, ownHost, req = std::move(req)]() mutable {
    WebResponse resp;
    if (!ownHost) {
      resp.status = 404;
      resp.body = "not found";
    } else if (front_) {
      resp = front_(req);
    } else if (req.path == "/" || req.path == "/index.html" || req.path == "/huddle-window") {
      resp.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      resp.staticBody = kFallbackPage;
    } else {
      resp.status = 404;
      resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      resp.body = "not found";
    }
    auto reply = std::make_shared<SchemeReply>();
    reply->status = resp.status;
    reply->headers = std::move(resp.headers);
    int fds[2] = {-1, -1};
    if (resp.stream) {
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        reply->status = 500;
        resp.stream = nullptr;
        reply->stream = bytesStream("cannot stream the response");
      } else {
        reply->stream = g_unix_input_stream_new(fds[0], TRUE);
      }
    } else if (!resp.staticBody.empty() || resp.body.empty()) {
      GBytes* bytes = g_bytes_new_static(resp.staticBody.data(), resp.staticBody.size());
      reply->stream = g_memory_input_stream_new_from_bytes(bytes);
      reply->length = gint64(resp.staticBody.size());
      g_bytes_unref(bytes);
    } else {
      reply->length = gint64(resp.body.size());
      reply->stream = bytesStream(std::move(resp.body));
    }
    post([request, reply] {
      finishScheme(request, *reply);
      g_object_unref(request);
    });
    if (resp.stream) {
      SocketSink sink(fds[1], loopOver_);
      resp.stream(sink);
      ::close(fds[1]);
    }
  });
}

// ------------------------------------------------------------------ clipboard, dialogs, URLs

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

Result<std::optional<std::string>> GtkShell::openFileDialog(const DialogOptions& opts) { return fileDialog(false, opts); }
Result<std::optional<std::string>> GtkShell::saveFileDialog(const DialogOptions& opts) { return fileDialog(true, opts); }

Result<std::optional<std::string>> GtkShell::fileDialog(bool save, const DialogOptions& opts) {
  using Answer = Result<std::optional<std::string>>;
  return await<std::optional<std::string>>([this, save, opts](std::function<void(Answer)> done) {
    GtkWindow* parent = nullptr;
    for (auto& w : windows_)
      if (w->options().name == "main" && w->widget) parent = GTK_WINDOW(w->widget);
    std::string title = validUtf8(opts.title.empty() ? (save ? "Save File" : "Open File") : opts.title);
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    for (const auto& f : opts.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, validUtf8(f.displayName).c_str());
      std::string_view patterns = f.pattern;
      while (!patterns.empty()) {
        size_t semi = patterns.find(';');
        std::string p(text::trim(patterns.substr(0, semi)));
        if (!p.empty()) gtk_file_filter_add_pattern(filter, p.c_str());
        patterns = semi == std::string_view::npos ? std::string_view() : patterns.substr(semi + 1);
      }
      gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    if (!opts.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(fc, opts.defaultDirectory.c_str());
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!opts.defaultFilename.empty()) gtk_file_chooser_set_current_name(fc, validUtf8(opts.defaultFilename).c_str());
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), parent != nullptr);
    g_signal_connect_data(
        d, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* done = static_cast<std::function<void(Answer)>*>(data);
          std::optional<std::string> path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              path = f;
              g_free(f);
            }
          }
          (*done)(path);
          g_signal_handlers_disconnect_by_data(dialog, data);
          g_object_unref(dialog);
        }),
        new std::function<void(Answer)>(std::move(done)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(Answer)>*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
}

Result<void> GtkShell::openURL(const std::string& url) {
  if (!onShellThread()) return openURLWithSystem(url);
  runTask([url] { (void)openURLWithSystem(url); });  // the opener may take a while to return
  return {};
}

// ------------------------------------------------------------------ menu, about

void GtkShell::showAbout() {
  auto show = [this] {
    GtkWindow* parent = nullptr;
    if (GtkWin* w = activeWindow()) parent = GTK_WINDOW(w->widget);
    gtk_show_about_dialog(parent, "program-name", "zavik", "version", ZAVIK_VERSION, "comments",
                          "Team collaboration with AI agents", nullptr);
  };
  if (onShellThread()) show();
  else post(show);
}

namespace {

std::string actionName(std::string_view label) {
  std::string out = "item-";
  for (char ch : label) {
    if (g_ascii_isalnum(ch)) out += char(g_ascii_tolower(ch));
    else if (out.back() != '-') out += '-';
  }
  while (out.back() == '-') out.pop_back();
  return out;
}

void addAction(GtkApplication* app, const std::string& name, std::function<void()> fn) {
  GSimpleAction* a = g_simple_action_new(name.c_str(), nullptr);
  g_signal_connect_data(
      a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(fn)), [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
  g_object_unref(a);
}

void setAccel(GtkApplication* app, const std::string& action, const std::string& accel) {
  if (accel.empty()) return;
  const char* accels[] = {accel.c_str(), nullptr};
  gtk_application_set_accels_for_action(app, ("app." + action).c_str(), accels);
}

}  // namespace

// The menu becomes application actions with accelerators, and the application's menu model.
// Items of other desktops (Services, Hide Others, Show All) have no counterpart here.
void GtkShell::setMenu(Menu menu) {
  auto install = [this, menu = std::move(menu)]() mutable {
    menu_ = std::move(menu);
    GMenu* bar = g_menu_new();
    for (auto& sub : menu_.submenus) {
      GMenu* submenu = g_menu_new();
      GMenu* section = g_menu_new();
      auto closeSection = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
      };
      for (auto& item : sub.items) {
        switch (item.kind) {
          case MenuItem::Kind::Separator:
            closeSection();
            break;
          case MenuItem::Kind::Action: {
            std::string name = actionName(item.label);
            addAction(gapp_, name, item.action ? item.action : [] {});
            setAccel(gapp_, name, gtkbridge::gtkAccelerator(item.accelerator));
            g_menu_append(section, item.label.c_str(), ("app." + name).c_str());
            break;
          }
          case MenuItem::Kind::Role: {
            if (item.role == "about") {
              addAction(gapp_, "about", [this] { showAbout(); });
              g_menu_append(section, "About zavik", "app.about");
            } else if (item.role == "quit") {
              addAction(gapp_, "quit", [this] { quit(); });
              setAccel(gapp_, "quit", "<Primary>q");
              g_menu_append(section, "Quit", "app.quit");
            } else if (item.role == "hide") {
              addAction(gapp_, "hide", [this] {
                for (auto& w : windows_)
                  if (w->widget) gtk_window_iconify(GTK_WINDOW(w->widget));
              });
              g_menu_append(section, "Hide", "app.hide");
            } else if (item.role == "editmenu") {
              // Keys stay with the page (a terminal needs its Ctrl+C); the items act on the
              // focused page through WebKit's editing commands.
              struct Edit {
                const char* action;
                const char* label;
                const char* command;
              };
              const Edit edits[] = {{"undo", "Undo", WEBKIT_EDITING_COMMAND_UNDO},
                                    {"redo", "Redo", WEBKIT_EDITING_COMMAND_REDO},
                                    {nullptr, nullptr, nullptr},
                                    {"cut", "Cut", WEBKIT_EDITING_COMMAND_CUT},
                                    {"copy", "Copy", WEBKIT_EDITING_COMMAND_COPY},
                                    {"paste", "Paste", WEBKIT_EDITING_COMMAND_PASTE},
                                    {"delete", "Delete", "Delete"},
                                    {nullptr, nullptr, nullptr},
                                    {"select-all", "Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
              for (const auto& e : edits) {
                if (!e.action) {
                  closeSection();
                  continue;
                }
                addAction(gapp_, e.action, [this, cmd = std::string(e.command)] {
                  if (GtkWin* w = activeWindow(); w && w->view) webkit_web_view_execute_editing_command(w->view, cmd.c_str());
                });
                g_menu_append(section, e.label, (std::string("app.") + e.action).c_str());
              }
            }
            break;
          }
        }
      }
      closeSection();
      g_object_unref(section);
      g_menu_append_submenu(bar, sub.label.c_str(), G_MENU_MODEL(submenu));
      g_object_unref(submenu);
    }
    gtk_application_set_menubar(gapp_, G_MENU_MODEL(bar));
    g_object_unref(bar);
  };
  if (onShellThread()) install();
  else post(std::move(install));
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
  g_thread_pool_free(pool_, FALSE, TRUE);  // running bindings and hooks finish; queued calls are skipped
  pool_ = nullptr;
  return {};
}

}  // namespace gtkshell

std::unique_ptr<WindowShell> makeGtkShell(App& app, const Bindings& bindings, WebHandler front) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "zavik: cannot open the display for the GTK shell\n");
    return nullptr;
  }
  g_set_prgname("zavik");
  g_set_application_name("zavik");
  return std::make_unique<gtkshell::GtkShell>(app, bindings, std::move(front));
}

}  // namespace zv
