/*
 * Plays a desktop notification server for tests. start opens its own connection to the given bus,
 * registers the Notifications object, subscribes to launcher-entry Update signals, asks for the
 * well-known name, and then runs a private main context on its own thread. It waits up to 10 s for
 * the name to be acquired or lost. Method calls, signals and scheduled clicks all run on that
 * thread. They record into Impl's vectors under mu, wake cv for waitFor, and then call the user
 * callback outside the lock. The destructor undoes the registrations, stops the loop from inside
 * it, joins the thread, and only then frees the GLib objects.
 */
#include "desktop/testsupport/fake_notification_server.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv::testing {

namespace {
// Describes the single interface whose methods onMethod answers; only interfaces[0] of this node
// is registered.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";
}  // namespace

// mu guards the name flags, nextId, both recorded lists and the three callbacks; cv is signalled
// whenever one of these changes.
struct FakeNotificationServer::Impl {
  Options opts;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint regId = 0, ownId = 0, badgeSub = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // nameState becomes true once either name callback has run; nameOk only when the name was
  // acquired.
  bool nameState = false, nameOk = false;
  // Ids start at 1 and go up by one per Notify; a Notify's replaces id is read but not used.
  uint32_t nextId = 1;
  std::vector<Notification> notes;
  std::vector<Badge> badgeList;
  std::function<void(const Notification&)> noteFn;
  std::function<void(const Badge&)> badgeFn;
  std::function<void(uint32_t)> clickFn;

  // Broadcasts ActionInvoked and then NotificationClosed with reason 2, flushing so both are sent
  // before returning. It runs on the caller's thread through invoke, and on the loop thread for
  // scheduled clicks.
  void emit(uint32_t id, const std::string& key) {
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key.c_str()), nullptr);
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "NotificationClosed", g_variant_new("(uu)", id, 2u), nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string m = method;
    if (m == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      g_variant_builder_add(&b, "s", "actions");
      // body and actions are always advertised; body-markup only when the option asks for it.
      if (self->opts.bodyMarkup) g_variant_builder_add(&b, "s", "body-markup");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "zavik-tests", "1", "1.2"));
    } else if (m == "CloseNotification") {
      // Accepted with an empty reply; nothing recorded changes.
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "Notify") {
      Notification n;
      const char *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariantIter *actions, *hints;
      // The "&s" strings borrow from params and are valid only during this call, so they are
      // copied into std::string on the next line.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &n.expireTimeout);
      n.appName = app, n.appIcon = icon, n.summary = summary, n.body = body;
      const char* a;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
      const char* k;
      GVariant* v;
      while (g_variant_iter_next(hints, "{&sv}", &k, &v)) {
        // Only string-typed hints are kept; every boxed value is unreferenced either way.
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) n.hints[k] = g_variant_get_string(v, nullptr);
        g_variant_unref(v);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      std::function<void(const Notification&)> fn;
      {
        std::lock_guard l(self->mu);
        // The id is assigned and the notification stored under the lock, while the callback is
        // only copied here.
        n.id = self->nextId++;
        self->notes.push_back(n);
        fn = self->noteFn;
      }
      self->cv.notify_all();
      // The reply goes out before the user callback runs.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
      if (fn) fn(n);
      bool clickable = false;
      // Actions come as key/label pairs, so only even indices are keys, and an unpaired trailing
      // key is ignored. For example, ["default","Open"] is clickable, but ["Open","default"] is
      // not.
      for (size_t i = 0; i + 1 < n.actions.size(); i += 2) clickable |= n.actions[i] == "default";
      // A negative clickAfterMs turns automatic clicks off.
      if (clickable && self->opts.clickAfterMs >= 0) {
        struct Click {
          Impl* self;
          uint32_t id;
        };
        // The one-shot timer is attached to the server's context, so the click runs on the loop
        // thread. The heap Click is freed by the destroy notify after the callback returns
        // G_SOURCE_REMOVE.
        GSource* t = g_timeout_source_new(guint(self->opts.clickAfterMs));
        g_source_set_callback(
            t,
            [](gpointer p) -> gboolean {
              auto* c = static_cast<Click*>(p);
              std::function<void(uint32_t)> fn;
              {
                std::lock_guard l(c->self->mu);
                fn = c->self->clickFn;
              }
              // The signals are sent before clickFn runs.
              c->self->emit(c->id, "default");
              if (fn) fn(c->id);
              return G_SOURCE_REMOVE;
            },
            new Click{self, n.id}, [](gpointer p) { delete static_cast<Click*>(p); });
        g_source_attach(t, self->ctx);
        g_source_unref(t);
      }
    } else {
      // Any other method name gets a standard UnknownMethod error.
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  static void onBadgeSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                            gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The subscription matches any sender and path, so signals with another payload type are
    // ignored.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) return;
    Badge b;
    const char* uri;
    GVariantIter* props;
    g_variant_get(params, "(&sa{sv})", &uri, &props);
    b.appUri = uri;
    const char* k;
    GVariant* v;
    while (g_variant_iter_next(props, "{&sv}", &k, &v)) {
      std::string key = k;
      // count is taken only as int64 and count-visible only as boolean; anything else leaves the
      // defaults of 0 and false.
      if (key == "count" && g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) b.count = g_variant_get_int64(v);
      if (key == "count-visible" && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
        b.visible = g_variant_get_boolean(v);
      g_variant_unref(v);
    }
    g_variant_iter_free(props);
    std::function<void(const Badge&)> fn;
    {
      std::lock_guard l(self->mu);
      self->badgeList.push_back(b);
      fn = self->badgeFn;
    }
    self->cv.notify_all();
    if (fn) fn(b);
  }
};

Result<std::unique_ptr<FakeNotificationServer>> FakeNotificationServer::start(const std::string& address,
                                                                              Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  GError* err = nullptr;
  // These flags make the connection authenticate to a message bus and register with it, which
  // owning a name requires.
  impl->conn =
      g_dbus_connection_new_for_address_sync(address.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  if (!impl->conn) {
    std::string t = err->message;
    g_error_free(err);
    return fail("fake notification server: " + t);
  }
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  // Registrations made while ctx is the thread-default context dispatch their callbacks in ctx.
  // Popping it afterwards leaves the caller's thread as it was.
  g_main_context_push_thread_default(impl->ctx);
  static const GDBusInterfaceVTable vtable = {&Impl::onMethod, nullptr, nullptr, {}};
  impl->regId = g_dbus_connection_register_object(impl->conn, "/org/freedesktop/Notifications",
                                                  impl->node->interfaces[0], &vtable, impl.get(), nullptr, nullptr);
  impl->badgeSub =
      g_dbus_connection_signal_subscribe(impl->conn, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::onBadgeSignal, impl.get(), nullptr);
  // Acquiring the name sets both flags; losing it sets only nameState, so start can tell the two
  // apart.
  impl->ownId = g_bus_own_name_on_connection(
      impl->conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer p) {
        auto* i = static_cast<Impl*>(p);
        std::lock_guard l(i->mu);
        i->nameState = i->nameOk = true;
        i->cv.notify_all();
      },
      [](GDBusConnection*, const gchar*, gpointer p) {
        auto* i = static_cast<Impl*>(p);
        std::lock_guard l(i->mu);
        i->nameState = true;
        i->cv.notify_all();
      },
      impl.get(), nullptr);
  g_main_context_pop_thread_default(impl->ctx);
  impl->thread = std::thread([i = impl.get()] {
    g_main_context_push_thread_default(i->ctx);
    g_main_loop_run(i->loop);
    g_main_context_pop_thread_default(i->ctx);
  });
  std::unique_ptr<FakeNotificationServer> s(new FakeNotificationServer(std::move(impl)));
  {
    std::unique_lock l(s->impl_->mu);
    // If neither name callback runs within 10 s, nameOk stays false. Returning the failure drops
    // s, and its destructor stops the thread.
    s->impl_->cv.wait_for(l, std::chrono::seconds(10), [&] { return s->impl_->nameState; });
    if (!s->impl_->nameOk) return fail("fake notification server: cannot own org.freedesktop.Notifications");
  }
  return s;
}

FakeNotificationServer::FakeNotificationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The name, subscription and object are released first so no new callbacks are queued. Closing and
// freeing come only after the join, so the loop thread never touches freed objects.
FakeNotificationServer::~FakeNotificationServer() {
  Impl& i = *impl_;
  g_bus_unown_name(i.ownId);
  g_dbus_connection_signal_unsubscribe(i.conn, i.badgeSub);
  g_dbus_connection_unregister_object(i.conn, i.regId);
  // Quit from inside the loop: a quit that comes before the thread has entered the loop is lost.
  GSource* stop = g_idle_source_new();
  g_source_set_callback(
      stop,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      i.loop, nullptr);
  g_source_attach(stop, i.ctx);
  g_source_unref(stop);
  i.thread.join();
  g_dbus_connection_close_sync(i.conn, nullptr, nullptr);
  g_object_unref(i.conn);
  g_dbus_node_info_unref(i.node);
  g_main_loop_unref(i.loop);
  g_main_context_unref(i.ctx);
}

// Returns a copy taken under the lock, so callers read a stable snapshot.
std::vector<FakeNotificationServer::Notification> FakeNotificationServer::notifications() const {
  std::lock_guard l(impl_->mu);
  return impl_->notes;
}
std::vector<FakeNotificationServer::Badge> FakeNotificationServer::badges() const {
  std::lock_guard l(impl_->mu);
  return impl_->badgeList;
}
// Counts are totals since start. This returns true once at least n notifications and b badge
// signals are recorded, and false on timeout.
bool FakeNotificationServer::waitFor(size_t n, size_t b, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->notes.size() >= n && impl_->badgeList.size() >= b; });
}
// Emits on the caller's thread, not on the loop thread.
void FakeNotificationServer::invoke(uint32_t id, const std::string& key) { impl_->emit(id, key); }
// Each setter replaces the previous callback. The callback is read under the lock at every event,
// so a change applies from the next event.
void FakeNotificationServer::onNotification(std::function<void(const Notification&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->noteFn = std::move(fn);
}
void FakeNotificationServer::onBadge(std::function<void(const Badge&)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->badgeFn = std::move(fn);
}
void FakeNotificationServer::onClick(std::function<void(uint32_t)> fn) {
  std::lock_guard l(impl_->mu);
  impl_->clickFn = std::move(fn);
}

}  // namespace zv::testing
