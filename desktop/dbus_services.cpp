#include "desktop/dbus_services.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace zv {

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kNotifyIface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// Servers that never report closing would otherwise make the table grow without end.
constexpr size_t kMaxTracked = 256;

std::string takeError(GError* err) {
  if (!err) return "unknown D-Bus error";
  g_dbus_error_strip_remote_error(err);
  std::string text = err->message;
  g_error_free(err);
  return text;
}

// D-Bus strings must be valid UTF-8 without NUL bytes.
std::string validUtf8(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '\0') clean += c;
  if (g_utf8_validate(clean.data(), gssize(clean.size()), nullptr)) return clean;
  gchar* fixed = g_utf8_make_valid(clean.data(), gssize(clean.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

gboolean quitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// A private connection, made at first use and kept; a failed attempt is retried next time.
class BusConnection {
 public:
  explicit BusConnection(std::string address) : address_(std::move(address)) {}
  ~BusConnection() {
    if (conn_) {
      g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  Result<GDBusConnection*> get() {
    std::lock_guard l(mu_);
    if (conn_) return conn_;
    GError* err = nullptr;
    auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &err);
    if (!conn_) return fail("cannot connect to the session bus: " + takeError(err));
    return conn_;
  }

 private:
  std::mutex mu_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
};

class FreedesktopNotifier final : public Notifier {
 public:
  FreedesktopNotifier(std::string address, std::string appName)
      : bus_(std::move(address)), appName_(std::move(appName)) {}

  ~FreedesktopNotifier() override {
    GDBusConnection* conn = nullptr;
    {
      std::lock_guard l(mu_);
      conn = subscribedOn_;
    }
    if (conn) {
      g_dbus_connection_signal_unsubscribe(conn, invokedSub_);
      g_dbus_connection_signal_unsubscribe(conn, closedSub_);
    }
    if (loop_) {
      // Quit from inside the loop: a quit that comes before the thread has entered the loop is lost.
      GSource* stop = g_idle_source_new();
      g_source_set_callback(stop, quitLoop, loop_, nullptr);
      g_source_attach(stop, ctx_);
      g_source_unref(stop);
      thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
    }
  }

  // Desktop notification servers on Linux show notifications without asking the user first.
  Result<bool> requestAuthorization() override { return true; }

  Result<void> send(const NotificationRequest& n) override {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    bool markup = serverTakesMarkup(*conn);

    std::string summary = validUtf8(n.title);
    std::string body = validUtf8(n.body);
    if (markup) {
      gchar* esc = g_markup_escape_text(body.c_str(), -1);
      body = esc;
      g_free(esc);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (n.userData) {
      g_variant_builder_add(&actions, "s", "default");
      g_variant_builder_add(&actions, "s", "Open");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(appName_.c_str()));

    GDBusMessage* msg = g_dbus_message_new_method_call(kNotifyName, kNotifyPath, kNotifyIface, "Notify");
    g_dbus_message_set_body(msg, g_variant_new("(susssasa{sv}i)", appName_.c_str(), 0u, "", summary.c_str(),
                                               body.c_str(), &actions, &hints, -1));
    GError* err = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(*conn, msg, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                                         kCallTimeoutMs, nullptr, nullptr, &err);
    g_object_unref(msg);
    if (!reply) return fail(takeError(err));
    if (g_dbus_message_to_gerror(reply, &err)) {
      g_object_unref(reply);
      return fail(takeError(err));
    }
    GVariant* rb = g_dbus_message_get_body(reply);
    guint32 id = 0;
    if (rb && g_variant_is_of_type(rb, G_VARIANT_TYPE("(u)"))) g_variant_get(rb, "(u)", &id);
    const char* sender = g_dbus_message_get_sender(reply);
    if (n.userData && id != 0) {
      std::lock_guard l(mu_);
      track(id, Sent{n.id, *n.userData, sender ? sender : ""});
    }
    g_object_unref(reply);
    return {};
  }

  void onResponse(std::function<void(const NotificationResponse&)> handler) override {
    std::lock_guard l(mu_);
    handler_ = std::move(handler);
  }

 private:
  struct Sent {
    std::string id;
    json::Value userData;
    std::string server;  // unique bus name of the server that took the notification
  };

  void track(guint32 id, Sent s) {
    if (sent_.insert_or_assign(id, std::move(s)).second) order_.push_back(id);
    while (order_.size() > kMaxTracked) {
      sent_.erase(order_.front());
      order_.pop_front();
    }
  }

  // Connects and subscribes to the server's signals, dispatched on a thread of our own.
  Result<GDBusConnection*> connect() {
    auto conn = bus_.get();
    if (!conn) return conn;
    std::lock_guard l(mu_);
    if (subscribedOn_) return *conn;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Subscriptions dispatch to the context that is thread-default here; the thread starts after,
    // since a context that another thread runs cannot be pushed.
    g_main_context_push_thread_default(ctx_);
    invokedSub_ =
        g_dbus_connection_signal_subscribe(*conn, nullptr, kNotifyIface, "ActionInvoked", kNotifyPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopNotifier::onSignal, this, nullptr);
    closedSub_ =
        g_dbus_connection_signal_subscribe(*conn, nullptr, kNotifyIface, "NotificationClosed", kNotifyPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &FreedesktopNotifier::onSignal, this, nullptr);
    g_main_context_pop_thread_default(ctx_);
    thread_ = std::thread([ctx = ctx_, loop = loop_] {
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
    subscribedOn_ = *conn;
    return *conn;
  }

  bool serverTakesMarkup(GDBusConnection* conn) {
    {
      std::lock_guard l(mu_);
      if (markup_) return *markup_;
    }
    GError* err = nullptr;
    GVariant* caps =
        g_dbus_connection_call_sync(conn, kNotifyName, kNotifyPath, kNotifyIface, "GetCapabilities", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!caps) {
      g_clear_error(&err);
      return true;  // unknown: escaping is the safe choice, plain servers show entities rarely
    }
    bool markup = false;
    GVariantIter* it = nullptr;
    const char* cap = nullptr;
    g_variant_get(caps, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &cap))
      if (std::string_view(cap) == "body-markup") markup = true;
    g_variant_iter_free(it);
    g_variant_unref(caps);
    std::lock_guard l(mu_);
    markup_ = markup;
    return markup;
  }

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                       GVariant* params, gpointer self) {
    static_cast<FreedesktopNotifier*>(self)->handleSignal(sender ? sender : "", signal, params);
  }

  void handleSignal(std::string_view sender, std::string_view signal, GVariant* params) {
    guint32 id = 0;
    std::function<void(const NotificationResponse&)> handler;
    NotificationResponse resp;
    {
      std::lock_guard l(mu_);
      if (signal == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
        const char* key = nullptr;
        g_variant_get(params, "(u&s)", &id, &key);
        auto it = sent_.find(id);
        // Only the server that took the notification may answer for it.
        if (it == sent_.end() || it->second.server != sender) return;
        resp = {it->second.id, key, it->second.userData, {}};
        handler = handler_;
      } else if (signal == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
        guint32 reason = 0;
        g_variant_get(params, "(uu)", &id, &reason);
        auto it = sent_.find(id);
        if (it != sent_.end() && it->second.server == sender) {
          sent_.erase(it);
          std::erase(order_, id);
        }
        return;
      } else {
        return;
      }
    }
    if (handler) handler(resp);
  }

  BusConnection bus_;
  std::string appName_;
  std::mutex mu_;
  std::function<void(const NotificationResponse&)> handler_;
  std::map<guint32, Sent> sent_;
  std::deque<guint32> order_;
  std::optional<bool> markup_;
  GDBusConnection* subscribedOn_ = nullptr;
  guint invokedSub_ = 0, closedSub_ = 0;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Docks that follow the launcher-entry protocol show a count over the application's icon.
class UnityLauncherBadge final : public Dock {
 public:
  UnityLauncherBadge(std::string address, std::string desktopId)
      : bus_(std::move(address)), appUri_("application://" + std::move(desktopId)) {}

  Result<void> setBadge(const std::string& text) override {
    int64_t count = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size())
      return fail("badge: the launcher shows counts only, not \"" + text + "\"");
    return update(count, true);
  }
  Result<void> removeBadge() override { return update(0, false); }

 private:
  Result<void> update(int64_t count, bool visible) {
    auto conn = bus_.get();
    if (!conn) return std::unexpected(conn.error());
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(visible));
    GError* err = nullptr;
    if (!g_dbus_connection_emit_signal(*conn, nullptr, "/com/canonical/unity/launcherentry/zavik",
                                       "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", appUri_.c_str(), &props), &err))
      return fail("badge: " + takeError(err));
    return {};
  }

  BusConnection bus_;
  std::string appUri_;
};

}  // namespace

std::optional<std::string> sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    std::string path = std::string(dir) + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* esc = g_dbus_address_escape_value(path.c_str());
      std::string addr = std::string("unix:path=") + esc;
      g_free(esc);
      return addr;
    }
  }
  return std::nullopt;
}

std::shared_ptr<Notifier> makeFreedesktopNotifier(std::string busAddress, std::string appName) {
  return std::make_shared<FreedesktopNotifier>(std::move(busAddress), std::move(appName));
}

std::shared_ptr<Dock> makeUnityLauncherBadge(std::string busAddress, std::string desktopId) {
  return std::make_shared<UnityLauncherBadge>(std::move(busAddress), std::move(desktopId));
}

}  // namespace zv
