// Top-level windows: their operations from any thread, their GTK widgets and the web view in them.
#include <algorithm>

#include "shell/gtk/gtk_shell_impl.h"
#include "shell/user_paths.h"

namespace zv::gtkshell {

// Every public operation goes through here so that it can be called from any thread. The task is
// posted to the shell and holds a shared_ptr to the window, which keeps the object alive until the
// task runs. The task is skipped once destroyed() has cleared the widget, so operations queued
// after the window is destroyed do nothing.
template <class F>
void GtkWin::onShell(F&& f) {
  shell_.post([self = shared_from_this(), f = std::forward<F>(f)]() mutable {
    if (self->widget) f(*self);
  });
}

// Calling this before build() has set the widget does nothing, because onShell drops every task
// while the widget is null.
void GtkWin::show() {
  onShell([](GtkWin& w) { w.doShow(); });
}
void GtkWin::hide() {
  onShell([](GtkWin& w) { gtk_widget_hide(w.widget); });
}
void GtkWin::focus() {
  onShell([](GtkWin& w) {
    // The window is presented only if it is already visible, so focusing a hidden window never
    // shows it. The web view still gets keyboard focus.
    if (gtk_widget_get_visible(w.widget)) gtk_window_present(GTK_WINDOW(w.widget));
    if (w.view) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
void GtkWin::close() {
  // Destroying the widget emits "destroy", which leads to onDestroy and then destroyed(). That
  // clears the widget, so every operation queued after this one is skipped.
  onShell([](GtkWin& w) { gtk_widget_destroy(w.widget); });
}
void GtkWin::setAlwaysOnTop(bool on) {
  onShell([on](GtkWin& w) { gtk_window_set_keep_above(GTK_WINDOW(w.widget), on); });
}
// Frameless windows draw their own caption; framed ones show the enabled buttons in their header.
void GtkWin::setButtonStates(ButtonState minimise, ButtonState maximise, ButtonState close) {
  onShell([minimise, maximise, close](GtkWin& w) {
    // Only windows built with buttonsHidden have a header; for every other window this call
    // changes nothing.
    if (!w.header) return;
    // The leading colon puts the buttons on the right side of the header. With minimise disabled
    // and the other two enabled, the layout is ":maximize,close". A size above 1 means at least
    // one button was added, and the close button is shown only then.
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
// This reads the atomic set by the window-state-event handler, so it answers from any thread
// without posting.
bool GtkWin::isMaximised() const { return maximisedNow.load(); }
void GtkWin::setTitle(std::string title) {
  // The title is made valid UTF-8 on the calling thread before it is posted; the same text goes to
  // the window and to any header.
  onShell([title = validUtf8(std::move(title))](GtkWin& w) {
    gtk_window_set_title(GTK_WINDOW(w.widget), title.c_str());
    if (w.header) gtk_header_bar_set_title(GTK_HEADER_BAR(w.header), title.c_str());
  });
}

// The hook runs once, on a worker, for a window that has gone; registering it late still runs it.
void GtkWin::onClosed(std::function<void()> hook) {
  {
    // hookMu_ guards gone_ and both hooks between calling threads and destroyed() on the GTK
    // thread.
    std::lock_guard l(hookMu_);
    if (!gone_) {
      closedHook_ = std::move(hook);
      return;
    }
  }
  // The hook runs outside the lock. A hook registered after the window has gone is handed straight
  // to a worker.
  if (hook) shell_.runTask(std::move(hook));
}

void GtkWin::onFilesDropped(std::function<void(std::vector<std::string>)> hook) {
  std::lock_guard l(hookMu_);
  dropHook_ = std::move(hook);
}

// This runs from onDestroy. Setting gone_ under the lock ensures the closed hook is taken exactly
// once, either here or by a later onClosed.
void GtkWin::destroyed() {
  std::function<void()> hook;
  {
    std::lock_guard l(hookMu_);
    gone_ = true;
    hook = std::move(closedHook_);
    closedHook_ = nullptr;
  }
  // Handlers connected with this window as their data (script messages, context menu, file drops)
  // are removed before the pointers are cleared, so none of them can reach the window afterwards.
  if (content) g_signal_handlers_disconnect_by_data(content, this);
  if (view) g_signal_handlers_disconnect_by_data(view, this);
  widget = nullptr;
  view = nullptr;
  header = nullptr;
  content = nullptr;
  // Pending results and events are discarded, because no page remains to receive them.
  outbox.take();
  if (hook) shell_.runTask(std::move(hook));
}

void GtkWin::dropped(std::vector<std::string> paths) {
  // Access is granted before the hook or the page can act on the paths.
  userpaths::grant(paths);  // a dropped file may be uploaded from disk
  std::function<void(std::vector<std::string>)> hook;
  {
    std::lock_guard l(hookMu_);
    // The hook is copied under the lock so it can run on a worker without holding hookMu_ while
    // another thread replaces it.
    hook = dropHook_;
  }
  if (hook) shell_.runTask([hook, paths = std::move(paths)]() mutable { hook(std::move(paths)); });
}

void GtkWin::doShow() {
  gtk_widget_show(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

void GtkWin::doResize(int width, int height) {
  // The requested size is kept, clamped to at least 1, until a configure-event reports a different
  // size. Until then doCenter and doSetMinSize use the request rather than a size GTK has not
  // applied yet.
  pendingWidth = std::max(1, width);
  pendingHeight = std::max(1, height);
  gtk_window_resize(GTK_WINDOW(widget), pendingWidth, pendingHeight);
}

void GtkWin::doSetMinSize(int width, int height) {
  GdkGeometry g{};
  // A negative minimum becomes 0.
  g.min_width = minWidth = std::max(0, width);
  g.min_height = minHeight = std::max(0, height);
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &g, GDK_HINT_MIN_SIZE);
  int cw = pendingWidth, ch = pendingHeight;
  if (cw == 0) gtk_window_get_size(GTK_WINDOW(widget), &cw, &ch);
  // Example: no pending size, a current size of 300x200 and a minimum of 400x0 resize the window
  // to 400x200. A window already large enough is left alone.
  if (cw < g.min_width || ch < g.min_height) doResize(std::max(cw, g.min_width), std::max(ch, g.min_height));
}

// Centred on the monitor that holds the window (the primary one before it is shown), using the
// size it was last asked to take.
void GtkWin::doCenter() {
  // The page's first centring grows the splash into the main window: where the user had it before.
  if (remembers && !grown) {
    // grown is set before the attempt, so only the first centring tries to restore the saved
    // placement. If nothing is restored, the window is centred normally.
    grown = true;
    if (shell_.restorePlacement(*this)) return;
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* mon = nullptr;
  // An unrealised window has no GdkWindow, so the primary monitor is used, then the first monitor.
  if (GdkWindow* gw = gtk_widget_get_window(widget)) mon = gdk_display_get_monitor_at_window(display, gw);
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(mon, &area);
  int w = pendingWidth, h = pendingHeight;
  if (w == 0) gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  // Example: a work area at x=0 with width 1920 and a window 800 wide gives x=560. A window larger
  // than the area is pinned to its top-left corner, not placed off screen.
  gtk_window_move(GTK_WINDOW(widget), area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
}

void GtkWin::doSetBackground(int r, int g, int b, int a) {
  // Each channel is clamped to 0..255 and scaled to 0..1; for example, 128 becomes about 0.502.
  auto c = [](int v) { return std::clamp(v, 0, 255) / 255.0; };
  background = GdkRGBA{c(r), c(g), c(b), c(a)};
  if (view) webkit_web_view_set_background_color(view, &background);
  gtk_widget_queue_draw(widget);
}

namespace {

gboolean drawBackground(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  const GdkRGBA& c = w->background;
  // Alpha is honoured only when build() gave the window the screen's RGBA visual. Otherwise the
  // colour is painted fully opaque.
  bool translucent = gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
  cairo_save(cr);
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, translucent ? c.alpha : 1.0);
  // SOURCE replaces the pixels, alpha included, instead of blending over what was there before.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  // Returning FALSE lets the child web view draw on top of this background.
  return FALSE;
}

gboolean onConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  // A move that keeps the size leaves the pending size in place. Only a real size change shows
  // that GTK has applied a size, and then the pending size is reset to 0.
  if (e->width != w->configuredWidth || e->height != w->configuredHeight) {
    w->configuredWidth = e->width;
    w->configuredHeight = e->height;
    w->pendingWidth = w->pendingHeight = 0;
  }
  // Every configure-event, including a plain move, is reported so the shell can track the
  // placement.
  w->shell().placementChanged(*w);
  return FALSE;
}

void onDestroy(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<GtkWin*>(data);
  // A running save timer means a placement change has not been written yet, so it is saved now
  // while the widget still exists.
  if (w->saveTimer) w->shell().savePlacement(*w);  // a move not yet written
  g_signal_handlers_disconnect_by_data(widget, data);
  w->destroyed();
  // The shell is told only after the window has cleared its own state and run or handed off its
  // closed hook.
  w->shell().windowGone(w);
}

void onDragData(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                gpointer user) {
  gchar** uris = gtk_selection_data_get_uris(data);
  // A null result means the drag carries no URI list; the event then continues to WebKit.
  if (!uris) return;  // not a file drop: the page handles it
  std::string list;
  // The URIs are rejoined as a CRLF-separated list, the form filePathsFromUriList parses.
  for (gchar** u = uris; *u; ++u) list += std::string(*u) + "\r\n";
  g_strfreev(uris);
  auto paths = gtkbridge::filePathsFromUriList(list);
  if (paths.empty()) return;
  // WebKit's own handler is stopped only when the drop yields file paths, so the page never
  // receives that drop as well.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  static_cast<GtkWin*>(user)->dropped(std::move(paths));
}

}  // namespace

void GtkWin::build() {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  widget = win;
  // Only the window named "main" restores its saved placement on first centring.
  remembers = opts_.name == "main";
  GtkWindow* gw = GTK_WINDOW(win);
  gtk_window_set_application(gw, shell_.application());
  gtk_window_set_title(gw, validUtf8(opts_.title).c_str());
  gtk_window_set_default_size(gw, std::max(1, opts_.width), std::max(1, opts_.height));
  gtk_window_set_resizable(gw, opts_.resizable);
  gtk_window_set_keep_above(gw, opts_.alwaysOnTop);
  // The centred option asks the window manager to centre the window when it is first shown;
  // doCenter is a separate step.
  if (opts_.centred) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  if (opts_.frameless) {
    gtk_window_set_decorated(gw, FALSE);
  } else if (opts_.buttonsHidden) {
    // A title bar of our own carries the title without caption buttons.
    header = gtk_header_bar_new();
    // Frameless windows get no decorations. Framed windows without buttonsHidden keep GTK's
    // default title bar and no header, which is why setButtonStates skips them.
    gtk_header_bar_set_title(GTK_HEADER_BAR(header), validUtf8(opts_.title).c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), FALSE);
    gtk_widget_show(header);
    gtk_window_set_titlebar(gw, header);
  }
  // A minimum is applied only when at least one dimension is positive.
  if (opts_.minWidth > 0 || opts_.minHeight > 0) doSetMinSize(opts_.minWidth, opts_.minHeight);

  // Translucency needs a compositor; without one the colour is painted opaque.
  GdkScreen* screen = gtk_widget_get_screen(win);
  // The RGBA visual has to be set before the window is realised, so this runs before anything is
  // shown.
  if (opts_.bgA < 255 && gdk_screen_is_composited(screen))
    if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, v);
  // An app-paintable window lets drawBackground's paint stand instead of the theme's background.
  gtk_widget_set_app_paintable(win, TRUE);
  g_signal_connect(win, "draw", G_CALLBACK(drawBackground), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(win, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* w = static_cast<GtkWin*>(self);
                     w->maximisedNow = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     // Each event updates maximisedNow, but the shell is notified only when the
                     // maximised bit itself changed.
                     if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) w->shell().placementChanged(*w);
                     return FALSE;
                   }),
                   this);

  // installBridge creates the content manager that the view is built with below, so it must run
  // first.
  installBridge(*this);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, shell_.devtools());
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_mediasource(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell_.smoke() || shell_.devtools());
  // The page routes within itself; a cached copy of a page left would only hold memory.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_.webContext(), "user-content-manager",
                                      content, "settings", settings, nullptr));
  g_object_unref(settings);
  // After this, content stays valid only as long as the view holds it. destroyed() clears the
  // pointer along with the view.
  g_object_unref(content);  // the view holds it
  // This runs once the view exists, so the web view's own background gets the colour too.
  doSetBackground(opts_.bgR, opts_.bgG, opts_.bgB, opts_.bgA);
  connectNavigation(*this);
  connectPermissions(*this);
  connectContextMenu(*this);
  if (opts_.fileDrop) g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragData), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // The destroy handler is connected after everything that destroyed() disconnects or clears has
  // been set up.
  g_signal_connect(win, "destroy", G_CALLBACK(onDestroy), this);

  if (opts_.name == "main") shell_.traceMark("page-load-start");
  webkit_web_view_load_uri(view, gtkbridge::pageUri(opts_.startPath).c_str());
  // A window with the hidden option stays unshown until show() is called.
  if (!opts_.hidden) doShow();
}

}  // namespace zv::gtkshell
