// The D-Bus notification service and launcher badge against a private bus daemon and a
// notification server that records what it receives.
#include "desktop/dbus_services.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/background.h"
#include "desktop/startup_tasks.h"
#include "desktop/testsupport/fake_notification_server.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/testing/testing_shell.h"

using namespace zv;
using zv::testing::FakeNotificationServer;

namespace {

// Ten seconds bounds every wait in this file: server arrivals, responses and the polling loops of
// the end-to-end test. A shorter bound risks spurious failures on a slow or loaded machine.
constexpr auto kWait = std::chrono::seconds(10);

// One private bus daemon is shared by every test in the suite. Each test starts its own fake
// notification server on that bus.
class Bus : public ::testing::Test {
 protected:
  // When dbus-daemon is not on PATH, bus_ stays null and SetUp skips each test instead of failing
  // it. The path string that g_find_program_in_path returns is only checked for presence and then
  // freed.
  static void SetUpTestSuite() {
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (!daemon) return;
    g_free(daemon);
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  // Runs once after the last test. The null check covers the run in which no daemon was found and
  // the bus never came up.
  static void TearDownTestSuite() {
    if (bus_) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }
  void SetUp() override {
    if (!bus_) GTEST_SKIP() << "dbus-daemon is not installed";
  }
  static std::string address() { return g_test_dbus_get_bus_address(bus_); }
  // A failed start is recorded as a non-fatal expectation carrying the server's error text, and it
  // yields null. Callers follow with ASSERT_TRUE so that the test stops there.
  std::unique_ptr<FakeNotificationServer> server(FakeNotificationServer::Options o = {}) {
    auto s = FakeNotificationServer::start(address(), o);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  static GTestDBus* bus_;
};
GTestDBus* Bus::bus_ = nullptr;

// The response hook may run on another thread. The mutex guards got, and notify_all wakes waitFor,
// which returns false when fewer than n responses arrive within kWait.
struct Responses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NotificationResponse> got;
  void add(const NotificationResponse& r) {
    std::lock_guard l(mu);
    got.push_back(r);
    cv.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST_F(Bus, NotificationWithUserDataComesBackWithTheClick) {
  auto srv = server();
  ASSERT_TRUE(srv);
  auto notifier = makeFreedesktopNotifier(address());
  Responses responses;
  notifier->onResponse([&](const NotificationResponse& r) { responses.add(r); });
  // The response to the click must carry this exact object back, compared whole at the end of the
  // test.
  json::Value data{{"channel_id", "c1"}, {"is_dm", true}};
  ASSERT_TRUE(notifier->send({"msg-c1-1", "Ann", "hello", data}));
  // The two counts are notifications and badge signals, as the badge test below uses them. Here
  // the test waits for one notification and no badge signal.
  ASSERT_TRUE(srv->waitFor(1, 0, kWait));
  auto n = srv->notifications().at(0);
  EXPECT_EQ(n.appName, "zavik");
  EXPECT_EQ(n.summary, "Ann");
  EXPECT_EQ(n.body, "hello");
  // A notification that has user data offers the default action labelled Open. Under the
  // freedesktop spec, an expire timeout of -1 leaves the timing to the server.
  EXPECT_EQ(n.actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(n.hints["desktop-entry"], "zavik");
  EXPECT_EQ(n.expireTimeout, -1);

  // The server clicks by its own numeric id. The response must nevertheless report the request's
  // id "msg-c1-1", so the notifier maps one id to the other.
  srv->invoke(n.id, "default");
  ASSERT_TRUE(responses.waitFor(1));
  EXPECT_EQ(responses.got[0].notificationId, "msg-c1-1");
  EXPECT_EQ(responses.got[0].actionId, "default");
  EXPECT_EQ(responses.got[0].userData, data);
}

TEST_F(Bus, PlainNotificationOffersNoActions) {
  auto srv = server();
  ASSERT_TRUE(srv);
  auto notifier = makeFreedesktopNotifier(address());
  // Without user data there is nothing to navigate to, so no action is offered. This service
  // reports authorization as granted.
  ASSERT_TRUE(notifier->send({"dalvo-1", "T", "B", std::nullopt}));
  ASSERT_TRUE(srv->waitFor(1, 0, kWait));
  EXPECT_TRUE(srv->notifications().at(0).actions.empty());
  EXPECT_EQ(notifier->requestAuthorization(), Result<bool>(true));
}

// Only a server that announces body markup gets the body escaped: "<" becomes "&lt;" and "&"
// becomes "&amp;". The summary passes through unchanged in both cases. Each case starts a fresh
// server and notifier on the same bus.
TEST_F(Bus, BodyIsEscapedOnlyForServersThatReadMarkup) {
  struct Case {
    bool markup;
    std::string want;
  } cases[] = {{false, "a < b & <i>c</i>"}, {true, "a &lt; b &amp; &lt;i&gt;c&lt;/i&gt;"}};
  for (const auto& c : cases) {
    auto srv = server({.bodyMarkup = c.markup});
    ASSERT_TRUE(srv);
    auto notifier = makeFreedesktopNotifier(address());
    ASSERT_TRUE(notifier->send({"dalvo-1", "<b>T</b>", "a < b & <i>c</i>", std::nullopt}));
    ASSERT_TRUE(srv->waitFor(1, 0, kWait));
    EXPECT_EQ(srv->notifications().at(0).body, c.want);
    EXPECT_EQ(srv->notifications().at(0).summary, "<b>T</b>");  // the summary is never markup
  }
}

TEST_F(Bus, InvalidUtf8IsRepairedNotRefused) {
  auto srv = server();
  ASSERT_TRUE(srv);
  auto notifier = makeFreedesktopNotifier(address());
  // The summary ends in an incomplete multi-byte sequence. The body has an embedded NUL, kept only
  // because its length of 8 is given explicitly. The send must still succeed: the summary comes
  // out valid UTF-8 starting "bad ", and the NUL is dropped, leaving "nulbyte".
  ASSERT_TRUE(notifier->send({"dalvo-1", std::string("bad \xC3", 5), std::string("nul\0byte", 8), std::nullopt}));
  ASSERT_TRUE(srv->waitFor(1, 0, kWait));
  auto n = srv->notifications().at(0);
  EXPECT_TRUE(g_utf8_validate(n.summary.c_str(), -1, nullptr));
  EXPECT_EQ(n.summary.substr(0, 4), "bad ");
  EXPECT_EQ(n.body, "nulbyte");
}

// No server owns the name on the bus, so the call fails. The error text must name the service it
// tried to reach.
TEST_F(Bus, WithoutAServerTheSendFailsWithTheBusError) {
  auto notifier = makeFreedesktopNotifier(address());
  auto r = notifier->send({"dalvo-1", "T", "B", std::nullopt});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("org.freedesktop.Notifications"), std::string::npos) << r.error().text();
}

// Another peer emits ActionInvoked for the real id before the server itself does. Only the
// server's own signal may yield a response. The 200 ms pause leaves time for a wrongly accepted
// signal to arrive, and the lock is held because the hook thread may still write got.
TEST_F(Bus, ClicksForgedByAnotherPeerAreIgnored) {
  auto srv = server();
  ASSERT_TRUE(srv);
  auto notifier = makeFreedesktopNotifier(address());
  Responses responses;
  notifier->onResponse([&](const NotificationResponse& r) { responses.add(r); });
  ASSERT_TRUE(notifier->send({"msg-1", "T", "B", json::Value{{"channel_id", "c1"}}}));
  ASSERT_TRUE(srv->waitFor(1, 0, kWait));
  uint32_t id = srv->notifications().at(0).id;

  // This connection authenticates and registers as an ordinary bus client. It gets a unique name
  // that differs from the fake server's.
  GDBusConnection* other =
      g_dbus_connection_new_for_address_sync(address().c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  ASSERT_TRUE(other);
  g_dbus_connection_emit_signal(other, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
  // Flushing before the unref makes sure the forged signal has left before the genuine click is
  // invoked, which keeps the order the test relies on.
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  g_object_unref(other);
  srv->invoke(id, "default");  // the genuine click arrives after the forged one
  ASSERT_TRUE(responses.waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard l(responses.mu);
  EXPECT_EQ(responses.got.size(), 1u);
}

TEST_F(Bus, BadgeSignalsCarryTheCount) {
  auto srv = server();
  ASSERT_TRUE(srv);
  auto dock = makeUnityLauncherBadge(address());
  // "12" sets a visible count of 12, and removeBadge hides the badge. "twelve" is refused, so the
  // first two recorded signals are the set and the removal, in that order.
  ASSERT_TRUE(dock->setBadge("12"));
  ASSERT_TRUE(dock->removeBadge());
  EXPECT_FALSE(dock->setBadge("twelve"));
  ASSERT_TRUE(srv->waitFor(0, 2, kWait));
  auto b = srv->badges();
  EXPECT_EQ(b[0].appUri, "application://zavik.desktop");
  EXPECT_EQ(b[0].count, 12);
  EXPECT_TRUE(b[0].visible);
  EXPECT_FALSE(b[1].visible);
}

// The whole road: binding, background send over the bus, the server's click, the response hook.
TEST_F(Bus, MessageNotificationClickNavigatesThroughTheHost) {
  // The server clicks on its own 50 ms after a notification arrives. That click produces the
  // second navigate event that the test waits for below.
  auto srv = server({.clickAfterMs = 50});
  ASSERT_TRUE(srv);
  TestingShell shell;
  auto app = NewApp(makeFreedesktopNotifier(address()), makeUnityLauncherBadge(address()));
  app->shellApp = &shell;
  app->window = shell.createWindow(WindowOptions{.name = "main", .hidden = true});
  // Registers the response hook. Without it the click would produce no second event and no window
  // raise.
  startBackgroundTasks(*app);
  Bindings b;
  registerAllBindings(b);
  // The arguments are senderName, senderID, channelName, channelID, content and isDM. "true" means
  // the gates passed, not that the notification was delivered.
  ASSERT_EQ(b.call(*app, "main.App.NotifyNewMessage", R"(["Ann","u2","ops","c7","deploy done",false])"),
            Result<std::string>("true"));
  ASSERT_EQ(b.call(*app, "main.App.SetBadgeCount", "[3]"), Result<std::string>("null"));
  ASSERT_TRUE(srv->waitFor(1, 1, kWait));
  EXPECT_EQ(srv->notifications().at(0).summary, "#ops");
  EXPECT_EQ(srv->notifications().at(0).body, "Ann: deploy done");
  EXPECT_EQ(srv->badges().at(0).count, 3);

  // One event when the notification is sent, one when it is clicked.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (shell.eventsNamed("notification:navigate").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto events = shell.eventsNamed("notification:navigate");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events)
    EXPECT_EQ(e.payload, R"({"channel_id":"c7","channel_name":"ops","is_dm":false,"sender_name":"Ann"})");
  // The click's handler raises the window just after the event: wait for it rather than race it.
  auto raised = [&] {
    auto calls = shell.windowCalls();
    return std::find(calls.begin(), calls.end(), "main.SetAlwaysOnTop(true)") != calls.end();
  };
  while (!raised() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(raised());
  // Background tasks hold a reference to app, so they are drained before app and shell go out of
  // scope.
  background::waitIdle(kWait);
  app->shellApp = nullptr;
}
