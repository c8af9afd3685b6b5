/*
 * Exercises the notification bindings against a recording notifier and dock and a testing shell,
 * with no bus involved. Each test builds a Fixture whose App is wired to the shell and a hidden
 * main window. It calls bindings by their main.App names with JSON argument arrays. Because sends
 * run in background tasks, tests wait for those tasks or for a recorded send before checking the
 * notifier's records, log lines, shell events and window calls.
 */
#include "desktop/notifications.h"

#include <gtest/gtest.h>

#include <regex>

#include "desktop/background.h"
#include "desktop/startup_tasks.h"
#include "desktop/testsupport/recording_notifier.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/testing/testing_shell.h"

using namespace zv;
using zv::testing::RecordingDock;
using zv::testing::RecordingNotifier;

namespace {

// Bounds every wait for background work, recorded sends and shell events.
constexpr auto kWait = std::chrono::seconds(5);

// shell, notifier and dock are declared before app. They therefore exist when NewApp runs and are
// destroyed after app.
struct Fixture {
  TestingShell shell;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<RecordingDock> dock = std::make_shared<RecordingDock>();
  std::unique_ptr<App> app = NewApp(notifier, dock);
  Bindings b;
  Fixture() {
    app->shellApp = &shell;
    app->window = shell.createWindow(WindowOptions{.name = "main", .hidden = true});
    registerAllBindings(b);
  }
  // The destructor body runs before any member is destroyed. Queued tasks therefore finish while
  // app, notifier and shell are still alive.
  ~Fixture() { background::waitIdle(kWait); }
  // A binding error becomes "ERROR: " plus its text, so assertions compare a single string in
  // every case.
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = b.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& e : app->logs()) out.push_back(e.level + " " + e.message);
    return out;
  }
  // NotifyNewMessage(senderName, senderID, channelName, channelID, content, isDM)
  std::string notify(std::string_view senderID, std::string_view content = "hi", bool dm = false) {
    // Direct messages get an empty channel name. The channel id is always "c1".
    json::Value args = {"Ann", senderID, dm ? "" : "general", "c1", content, dm};
    return call("main.App.NotifyNewMessage", json::dump(args));
  }
};

}  // namespace

// "both ids empty" shows that an empty sender matching an empty current user is suppressed. "ids
// differ only in case" shows that the comparison is exact.
TEST(Notifications, NewMessageGates) {
  struct Case {
    const char* name;
    bool enabled;
    std::string currentUser;
    bool focused;
    std::string sender;
    bool shown;
  } cases[] = {
      {"plain", true, "me", false, "u2", true},       {"own message", true, "me", false, "me", false},
      {"both ids empty", true, "", false, "", false}, {"window focused", true, "me", true, "u2", false},
      {"disabled", false, "me", false, "u2", false},  {"ids differ only in case", true, "me", false, "ME", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case keeps the switch, user id and focus from leaking into the next
    // case.
    Fixture f;
    f.call("main.App.SetNotificationsEnabled", c.enabled ? "[true]" : "[false]");
    f.call("main.App.SetCurrentUserID", json::dump(json::Value::array({c.currentUser})));
    f.call("main.App.SetWindowFocused", c.focused ? "[true]" : "[false]");
    EXPECT_EQ(f.notify(c.sender), c.shown ? "true" : "false");
    // The send happens in the background. Without this wait a shown case could still count zero
    // sends.
    background::waitIdle(kWait);
    EXPECT_EQ(f.notifier->sent().size(), c.shown ? 1u : 0u);
  }
}

// 100 bytes pass unchanged. 101 bytes become 97 'x' plus "...". A channel body adds "Ann: " after
// shortening, making 105 bytes.
TEST(Notifications, TitleAndBodyOfChannelAndDirectMessages) {
  std::string hundred(100, 'x');
  std::string hundredOne = hundred + "y";
  // A 4-byte character straddling byte 97 is dropped whole instead of cut in half.
  std::string straddling = std::string(95, 'a') + "\xF0\x9F\x98\x80" + std::string(10, 'b');
  struct Case {
    bool dm;
    std::string content, title, body;
  } cases[] = {
      {false, "hello", "#general", "Ann: hello"},
      {true, "hello", "Ann", "hello"},
      {true, hundred, "Ann", hundred},
      {true, hundredOne, "Ann", std::string(97, 'x') + "..."},
      {false, hundredOne, "#general", "Ann: " + std::string(97, 'x') + "..."},
      {true, straddling, "Ann", std::string(95, 'a') + "..."},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.notify("u2", c.content, c.dm), "true");
    ASSERT_TRUE(f.notifier->waitForSent(1, kWait));
    auto n = f.notifier->sent().at(0);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
    // The log line is written synchronously before the background send. A successful send logs
    // nothing further, so it stays the last line.
    EXPECT_EQ(f.logLines().back(), "NOTIFY New message notification: [" + c.title + "] " + c.body + " (channel=c1)");
  }
}

TEST(Notifications, MessageNotificationCarriesUserDataAndAnnouncesTheChannel) {
  Fixture f;
  ASSERT_EQ(f.notify("u2", "hi", /*dm=*/true), "true");
  // The event follows the send on a background thread, so the test waits for it rather than
  // checking at once.
  auto ev = f.shell.waitForEvent("notification:navigate", kWait);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, R"({"channel_id":"c1","channel_name":"","is_dm":true,"sender_name":"Ann"})");
  auto n = f.notifier->sent().at(0);
  // "msg-", the channel id, then 19 digits of nanoseconds.
  EXPECT_TRUE(std::regex_match(n.id, std::regex("msg-c1-[0-9]{19}"))) << n.id;
  ASSERT_TRUE(n.userData);
  // The user data serialises to exactly the event payload, which is what makes a later click
  // produce the same event.
  EXPECT_EQ(json::dump(*n.userData), ev->payload);
}

TEST(Notifications, FailedSendIsLoggedAndAnnouncesNothing) {
  Fixture f;
  f.notifier->sendError = "service unavailable";
  EXPECT_EQ(f.notify("u2"), "true");  // the binding has returned before the send fails
  background::waitIdle(kWait);
  EXPECT_EQ(f.logLines().back(), "ERROR Failed to send notification: service unavailable");
  EXPECT_TRUE(f.shell.eventsNamed("notification:navigate").empty());

  // The plain send returns "null" and fails through the same logged path.
  EXPECT_EQ(f.call("main.App.SendNotification", R"(["T","B"])"), "null");
  background::waitIdle(kWait);
  EXPECT_EQ(f.logLines().back(), "ERROR Failed to send notification: service unavailable");
}

// Focus and an empty current user do not stop SendNotification; only the switch does.
TEST(Notifications, SendNotificationIgnoresFocusButNotTheSwitch) {
  Fixture f;
  f.call("main.App.SetWindowFocused", "[true]");
  f.call("main.App.SetCurrentUserID", R"([""])");
  EXPECT_EQ(f.call("main.App.SendNotification", R"(["Build done","all green"])"), "null");
  ASSERT_TRUE(f.notifier->waitForSent(1, kWait));
  auto n = f.notifier->sent().at(0);
  EXPECT_TRUE(std::regex_match(n.id, std::regex("dalvo-[0-9]{19}"))) << n.id;
  EXPECT_EQ(n.title, "Build done");
  EXPECT_EQ(n.body, "all green");
  EXPECT_FALSE(n.userData);
  EXPECT_EQ(f.logLines().back(), "NOTIFY Sending notification: Build done \xE2\x80\x94 all green");

  f.call("main.App.SetNotificationsEnabled", "[false]");
  EXPECT_EQ(f.call("main.App.SendNotification", R"(["x","y"])"), "null");
  background::waitIdle(kWait);
  // Disabling the switch stops the second send, so the count stays at one.
  EXPECT_EQ(f.notifier->sent().size(), 1u);
  EXPECT_TRUE(f.shell.eventsNamed("notification:navigate").empty());  // plain notifications announce nothing
}

// A fresh App starts enabled. SetWindowFocused writes no log line, which is why only three lines
// are expected.
TEST(Notifications, SettersAndTheirLogLines) {
  Fixture f;
  EXPECT_EQ(f.call("main.App.GetNotificationsEnabled"), "true");
  f.call("main.App.SetNotificationsEnabled", "[false]");
  EXPECT_EQ(f.call("main.App.GetNotificationsEnabled"), "false");
  f.call("main.App.SetNotificationsEnabled", "[true]");
  f.call("main.App.SetCurrentUserID", R"(["u-42"])");
  f.call("main.App.SetWindowFocused", "[true]");
  EXPECT_EQ(f.logLines(), (std::vector<std::string>{"NOTIFY Notifications disabled", "NOTIFY Notifications enabled",
                                                    "NOTIFY Current user ID set: u-42"}));
}

TEST(Notifications, BadgeCount) {
  Fixture f;
  // "0" and "-3" both remove the badge, giving two removals in a row.
  for (const char* n : {"12", "0", "-3", "1"}) f.call("main.App.SetBadgeCount", std::string("[") + n + "]");
  EXPECT_EQ(f.dock->calls(), (std::vector<std::string>{"set 12", "remove", "remove", "set 1"}));
}

// The events are checked right after respond without waiting, so the hook runs within that call.
// Only window calls after before are compared, which excludes the window's creation.
TEST(Notifications, ClickNavigatesAndRaisesTheMainWindow) {
  Fixture f;
  startBackgroundTasks(*f.app);  // registers the response hook
  auto before = f.shell.windowCalls().size();
  ASSERT_TRUE(f.notifier->respond(
      {"msg-c9-1",
       "default",
       json::Value{{"channel_id", "c9"}, {"channel_name", "ops"}, {"is_dm", false}, {"sender_name", "Bo"}},
       {}}));
  auto events = f.shell.eventsNamed("notification:navigate");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"channel_id":"c9","channel_name":"ops","is_dm":false,"sender_name":"Bo"})");
  auto calls = f.shell.windowCalls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"main.Show", "main.SetAlwaysOnTop(true)", "main.SetAlwaysOnTop(false)"}));
}

TEST(Notifications, ResponsesThatAreIgnoredOrReadLeniently) {
  struct Case {
    const char* name;
    json::Value data;
    std::string error;
    std::string wantEvent;  // empty: none
    std::string wantLog;    // empty: none
  } cases[] = {
      {"no user data", nullptr, "", "", ""},
      {"no channel", json::Value{{"channel_name", "ops"}}, "", "", ""},
      {"empty channel", json::Value{{"channel_id", ""}}, "", "", ""},
      {"is_dm not a boolean", json::Value{{"channel_id", "c1"}, {"is_dm", "true"}, {"sender_name", 7}}, "",
       R"({"channel_id":"c1","channel_name":"","is_dm":false,"sender_name":""})", ""},
      {"service error", json::Value{{"channel_id", "c1"}}, "bus gone", "",
       "ERROR Notification response error: bus gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    handleNotificationResponse(*f.app, {"id", "default", c.data, c.error});
    auto events = f.shell.eventsNamed("notification:navigate");
    if (c.wantEvent.empty()) EXPECT_TRUE(events.empty());
    else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].payload, c.wantEvent);
    }
    auto lines = f.logLines();
    if (c.wantLog.empty()) EXPECT_TRUE(lines.empty());
    else EXPECT_EQ(lines, std::vector<std::string>{c.wantLog});
  }
}

TEST(Notifications, PermissionTaskLogsTheAnswer) {
  struct Case {
    bool granted;
    std::string error, want;
  } cases[] = {
      {true, "", "INFO Notification authorization: granted=true"},
      {false, "", "INFO Notification authorization: granted=false"},
      {true, "denied by policy", "ERROR Notification auth error: denied by policy"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.notifier->granted = c.granted;
    f.notifier->authError = c.error;
    // Nothing is logged before the 200 ms delay. After the drain exactly one line appears, and an
    // auth error wins over the granted flag.
    startNotificationPermissionTask(*f.app, std::chrono::milliseconds(200));
    EXPECT_TRUE(f.logLines().empty());  // not before the delay
    background::waitIdle(kWait);
    EXPECT_EQ(f.logLines(), std::vector<std::string>{c.want});
  }
}

TEST(Notifications, BringWindowToFrontWithoutAWindowDoesNothing) {
  Fixture f;
  // Once the window is gone, the binding returns "null" and makes no window call.
  f.app->window.reset();
  auto before = f.shell.windowCalls().size();
  EXPECT_EQ(f.call("main.App.BringWindowToFront"), "null");
  EXPECT_EQ(f.shell.windowCalls().size(), before);
}
