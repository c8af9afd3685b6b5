// The shell's part in the desktop: one instance per user, the window icon, the desktop's colour
// scheme, spell checking and the remembered placement of the main window.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "core/fs.h"
#include "core/json.h"
#include "host/app.h"
#include "shell/gtk/gtk_shell_impl.h"

namespace zv {

namespace gtkshell {

namespace {

// Set by claimGtkInstance when this process is the primary instance. takeClaimedApplication hands
// it over and leaves it null.
GtkApplication* claimed = nullptr;

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
// Placement changes within this delay of each other are written once.
constexpr guint kSaveDelayMs = 400;

// Routes GApplication's command-line signal to the shell passed as user data.
gint onCommandLine(GApplication*, GApplicationCommandLine* cmd, gpointer self) {
  return static_cast<GtkShell*>(self)->commandLine(cmd);
}

// A dark GTK theme is named "Name-dark" or "Name:dark".
bool darkThemeName(const char* name) {
  std::string_view n = name ? name : "";
  return n.ends_with("-dark") || n.ends_with(":dark") || n.ends_with("-Dark");
}

// The portal's answer may come wrapped in one or two variants.
std::optional<guint32> unwrapScheme(GVariant* v) {
  // Takes its own reference so the loop can unref each level the same way, leaving the caller's
  // reference as it was.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  std::optional<guint32> r;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) r = g_variant_get_uint32(cur);
  g_variant_unref(cur);
  return r;
}

void onPortalSignal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer self) {
  // Only SettingChanged with a (namespace, key, value) tuple is handled.
  if (std::string_view(signal) != "SettingChanged" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar *ns = nullptr, *key = nullptr;
  GVariant* value = nullptr;
  // &s borrows the strings from params, while v returns a new reference to the value, released at
  // the end.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme") {
    auto* shell = static_cast<GtkShell*>(self);
    if (auto s = unwrapScheme(value)) {
      // portalScheme 1 means dark and 2 light in colorSchemeChanged. Any other value leaves GTK's
      // theme in charge.
      shell->portalScheme = int(*s);
      shell->colorSchemeChanged();
    }
  }
  g_variant_unref(value);
}

void onPortalRead(GObject* source, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GVariant* r = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, &err);
  if (!r) {
    // A cancelled call does nothing. Any other failure still reports GTK's scheme.
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    if (!cancelled) static_cast<GtkShell*>(self)->colorSchemeChanged();  // no portal: GTK's theme decides
    return;
  }
  auto* shell = static_cast<GtkShell*>(self);
  // Read replies with a one-value tuple. Any other shape keeps the previous portalScheme.
  if (g_variant_n_children(r) == 1) {
    GVariant* v = g_variant_get_child_value(r, 0);
    if (auto s = unwrapScheme(v)) shell->portalScheme = int(*s);
    g_variant_unref(v);
  }
  g_variant_unref(r);
  // Called whether or not a value was found, so the page hears a scheme once the read ends.
  shell->colorSchemeChanged();
}

void onPortalProxy(GObject*, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(res, &err);
  if (!proxy) {
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    if (!cancelled) static_cast<GtkShell*>(self)->colorSchemeChanged();
    return;
  }
  auto* shell = static_cast<GtkShell*>(self);
  shell->portal = proxy;  // released with the shell
  // Connected before Read so a change during the read is not missed.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(onPortalSignal), shell);
  // A two-second timeout applies, and the shell's cancellable stops the call early.
  g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                    G_DBUS_CALL_FLAGS_NONE, 2000, shell->desktopCancellable(), onPortalRead, shell);
}

void onGtkThemeChanged(GObject*, GParamSpec*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // Once the portal has given 1 or 2 it decides, and GTK theme changes are ignored.
  if (shell->portalScheme != 1 && shell->portalScheme != 2) shell->colorSchemeChanged();
}

std::vector<MonitorInfo> currentMonitors(GdkDisplay* display) {
  std::vector<MonitorInfo> out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle geo{}, area{};
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &area);
    const char* model = gdk_monitor_get_model(m);
    const char* maker = gdk_monitor_get_manufacturer(m);
    char key[256];
    // The key names a monitor by maker, model, size and position, so the same screen layout finds
    // its saved placement again. Missing names become "-".
    std::snprintf(key, sizeof key, "%s %s %dx%d+%d+%d", maker ? maker : "-", model ? model : "-", geo.width, geo.height,
                  geo.x, geo.y);
    // Placements use the work area, which excludes panels.
    out.push_back(MonitorInfo{validUtf8(key), {area.x, area.y, area.width, area.height}, m == primary});
  }
  return out;
}

WindowState readState(const std::string& file) {
  auto text = fs::readFileIfExists(file);
  // A missing or empty file gives a default state.
  if (!text || !*text) return {};
  return decodeWindowState(**text);
}

}  // namespace

GtkApplication* takeClaimedApplication() { return std::exchange(claimed, nullptr); }

void GtkShell::desktopStart() {
  cancel_ = g_cancellable_new();
  g_signal_connect(gapp_, "command-line", G_CALLBACK(onCommandLine), this);

  // Every window gets the icon; window managers take the size that suits them.
  if (!opts_.iconPng.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Close runs even after a failed write so the loader is finished. Both steps must succeed.
    bool ok = gdk_pixbuf_loader_write(loader, opts_.iconPng.data(), opts_.iconPng.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (full) {
      GList* list = nullptr;
      for (int size : kIconSizes)
        list = g_list_append(list, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
      gtk_window_set_default_icon_list(list);
      g_list_free_full(list, g_object_unref);
    }
    g_object_unref(loader);
  }

  // The desktop's light or dark preference: the settings portal when there is one, else GTK's theme.
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    // Both properties feed the GTK fallback in colorSchemeChanged.
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(onGtkThemeChanged), this);
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onGtkThemeChanged), this);
  }
  // This is asynchronous. onPortalProxy either continues with the proxy or falls back to GTK's
  // theme. DO_NOT_AUTO_START avoids launching a portal service that is not already running.
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION,
      GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START), nullptr,
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", cancel_,
      onPortalProxy, this);

  setSpellChecking(opts_.spellChecking, opts_.spellLanguages);
}

void GtkShell::colorSchemeChanged() {
  GtkSettings* settings = gtk_settings_get_default();
  bool dark = false;
  const char* source = "gtk";
  if (portalScheme == 1 || portalScheme == 2) {
    dark = portalScheme == 1;
    source = "portal";
    // GTK's own widgets and WebKit's prefers-color-scheme follow this setting.
    if (settings) {
      // Blocked so that setting the property does not call back into onGtkThemeChanged.
      g_signal_handlers_block_by_func(settings, gpointer(onGtkThemeChanged), this);
      g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
      g_signal_handlers_unblock_by_func(settings, gpointer(onGtkThemeChanged), this);
    }
  } else if (settings) {
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    // Either the application-level preference or a theme name with a dark suffix counts as dark.
    dark = preferDark || darkThemeName(theme);
    g_free(theme);
  }
  std::string payload = std::string(R"({"scheme":")") + (dark ? "dark" : "light") + R"(","source":")" + source + "\"}";
  // Only a change in scheme or source is emitted, so repeated notifications stay quiet.
  if (payload == lastScheme_) return;
  lastScheme_ = payload;
  emit("theme:system", payload);
}

int GtkShell::commandLine(GApplicationCommandLine* cmd) {
  // A local invocation is this process's own start. Only a second launch forwarded here is
  // handled.
  if (!g_application_command_line_get_is_remote(cmd)) return 0;  // our own start
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  json::Value args = json::Value::array();
  // argv[0] is skipped. Each argument is made valid UTF-8 so it can travel as JSON.
  for (int i = 1; i < argc; ++i) args.push_back(validUtf8(argv[i]));
  g_strfreev(argv);
  for (auto& w : windows_) {
    if (w->options().name != "main" || !w->widget) continue;
    gtk_widget_show(w->widget);
    gtk_window_deiconify(GTK_WINDOW(w->widget));
    gtk_window_present_with_time(GTK_WINDOW(w->widget), GDK_CURRENT_TIME);
  }
  // Example: a second start with "a.txt" emits {"args":["a.txt"]}.
  std::string payload = json::dump(json::Value{{"args", args}});
  app_.log("INFO", "Second start: main window raised, arguments " + json::dump(args));
  emit("app:second-instance", payload);
  return 0;
}

void GtkShell::setSpellChecking(bool enabled, std::vector<std::string> languages) {
  // The languages are moved into the closure so it can run later if it is posted.
  auto apply = [this, enabled, languages = std::move(languages)] {
    webkit_web_context_set_spell_checking_enabled(webContext_, enabled);
    std::vector<std::string> langs = languages;
    if (langs.empty()) {
      // The user's locale, as "en_US": what the dictionaries are named after.
      for (const gchar* const* l = g_get_language_names(); *l; ++l) {
        std::string s = *l;
        // Skips the C locale and names carrying an encoding or modifier, then takes the first
        // plain name, such as en_US.
        if (s == "C" || s == "POSIX" || s.find('.') != std::string::npos || s.find('@') != std::string::npos) continue;
        langs.push_back(s);
        break;
      }
    }
    std::vector<const gchar*> ptrs;
    for (auto& l : langs) ptrs.push_back(l.c_str());
    ptrs.push_back(nullptr);
    // Without a language (the C locale) WebKit keeps its own default.
    if (!langs.empty()) webkit_web_context_set_spell_checking_languages(webContext_, ptrs.data());
  };
  // Runs at once on the shell thread; otherwise it is handed to post.
  if (onShellThread()) apply();
  else post(std::move(apply));
}

bool GtkShell::restorePlacement(GtkWin& w) {
  if (opts_.windowStateFile.empty() || !w.widget) return false;
  auto state = readState(opts_.windowStateFile);
  auto monitors = currentMonitors(gtk_widget_get_display(w.widget));
  // Chooses a saved placement for the current monitors, given the window's minimum size. An empty
  // result means there is nothing to restore.
  auto p = gtkshell::restorePlacement(state, monitors, w.minWidth, w.minHeight);
  if (!p) return false;
  GtkWindow* gw = GTK_WINDOW(w.widget);
  w.pendingWidth = p->rect.width;
  w.pendingHeight = p->rect.height;
  // Size and position are set first and maximising comes last, so the normal frame lies
  // underneath.
  gtk_window_resize(gw, p->rect.width, p->rect.height);
  gtk_window_move(gw, p->rect.x, p->rect.y);
  if (p->maximised) gtk_window_maximize(gw);
  return true;
}

void GtkShell::placementChanged(GtkWin& w) {
  // Only windows with remembers and grown set are saved, and only when a state file is configured.
  if (!w.remembers || !w.grown || opts_.windowStateFile.empty()) return;
  // Restarting the timer on every change means a drag is saved once, 400 ms after it stops.
  if (w.saveTimer) g_source_remove(w.saveTimer);
  w.saveTimer = g_timeout_add(
      kSaveDelayMs,
      +[](gpointer data) -> gboolean {
        auto* win = static_cast<GtkWin*>(data);
        // Cleared first so savePlacement does not remove the source that is now finishing.
        win->saveTimer = 0;
        win->shell().savePlacement(*win);
        return G_SOURCE_REMOVE;
      },
      &w);
}

void GtkShell::savePlacement(GtkWin& w) {
  // A direct save cancels any pending one, so the state is not written twice.
  if (w.saveTimer) {
    g_source_remove(w.saveTimer);
    w.saveTimer = 0;
  }
  // An unrealised window has no position worth saving.
  if (!w.widget || !w.remembers || !w.grown || !gtk_widget_get_realized(w.widget)) return;
  GtkWindow* gw = GTK_WINDOW(w.widget);
  bool maximised = gtk_window_is_maximized(gw);
  Rect r;
  gtk_window_get_position(gw, &r.x, &r.y);
  gtk_window_get_size(gw, &r.width, &r.height);
  auto monitors = currentMonitors(gtk_widget_get_display(w.widget));
  // The monitor holding the window decides which entry is updated. With no monitor, nothing is
  // saved.
  const MonitorInfo* mon = monitorFor(r, monitors);
  if (!mon) return;
  // Re-reading keeps the other monitors' entries already on disk.
  auto state = readState(opts_.windowStateFile);
  Placement& p = state.byMonitor[mon->key];
  // A maximised window keeps the normal frame it had, to go back to when it is restored.
  if (!maximised || p.rect.width <= 0) p.rect = r;
  p.maximised = maximised;
  state.last = mon->key;
  std::filesystem::path file(opts_.windowStateFile);
  using P = std::filesystem::perms;
  if (!fs::ensureDir(file.parent_path(), P::owner_all)) return;
  // A failed write is logged and not reported to the caller.
  if (auto ok = fs::writeFileAtomic(file, encodeWindowState(state), P::owner_read | P::owner_write); !ok)
    app_.log("WARN", "Window state not saved: " + ok.error().text());
}

}  // namespace gtkshell

std::optional<int> claimGtkInstance(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;  // makeGtkShell says so
  g_set_prgname("zavik");
  // HANDLES_COMMAND_LINE makes a second launch forward its arguments to the first instance, which
  // receives them in commandLine.
  GtkApplication* a = gtk_application_new(kGtkApplicationId, G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(a), nullptr, &err)) {
    // No session bus: nothing to be unique on.
    g_error_free(err);
    g_object_unref(a);
    return std::nullopt;
  }
  // The primary instance keeps the application for the shell and carries on starting, signalled by
  // nullopt.
  if (!g_application_get_is_remote(G_APPLICATION(a))) {
    gtkshell::claimed = a;
    return std::nullopt;
  }
  // For a remote instance, run passes argv to the primary, and its result is returned for this
  // process to use.
  int rc = g_application_run(G_APPLICATION(a), argc, argv);
  g_object_unref(a);
  return rc;
}

void setGtkSpellChecking(WindowShell& shell, bool enabled, std::vector<std::string> languages) {
  // Does nothing for shells that are not GTK shells.
  if (auto* gtk = dynamic_cast<gtkshell::GtkShell*>(&shell)) gtk->setSpellChecking(enabled, std::move(languages));
}

}  // namespace zv
