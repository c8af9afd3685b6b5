/*
 * Drives the huddle window bindings through the same call path the page uses, against a testing
 * shell that records window calls, emitted events and the windows it created. Each test builds a
 * Fixture, which wires an App to that shell or leaves it without one, registers every binding, and
 * turns a call's result or error into a string. The tests cover the options and join info after an
 * open, and replacement and outside closes that clear the slot only for the window that closed.
 * They also cover close and focus with no window, and racing opens and closes that end with one
 * live window.
 */
#include "huddles/huddle_window.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/app.h"
#include "host/bindings.h"
#include "shell/testing/testing_shell.h"

using namespace zv;

namespace {

// Declaration order matters: the shell is built first and destroyed last, so the App, which is
// handed a raw pointer to it, never outlives it.
struct Fixture {
  TestingShell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings b;
  // With withShell false, shellApp stays unset, so an open stores join info but creates no window.
  explicit Fixture(bool withShell = true) {
    if (withShell) app->shellApp = &shell;
    registerAllBindings(b);
  }
  // Gives the binding's JSON result text, which is "null" for a void result, or "ERROR: " followed
  // by the error text; several tests match on that prefix.
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = b.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }
  // Flattens each log entry to "LEVEL message", the form the expected lines below are written in.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& e : app->logs()) out.push_back(e.level + " " + e.message);
    return out;
  }
};

// Arguments in OpenHuddleWindow's order: room, display name, video flag, channel id, label. The
// two sets differ in every field, so a test can tell which open the stored join info came from.
constexpr std::string_view kOpenA = R"(["room-a","Ann",true,"c1","Standup"])";
constexpr std::string_view kOpenB = R"(["room-b","Bob",false,"c2","Retro"])";

}  // namespace

// No open has happened, so huddleJoinInfo is null: the empty optional serialises as null and the
// missing info is logged at WARN.
TEST(HuddleWindow, JoinInfoBeforeAnyOpenIsNullWithAWarning) {
  Fixture f;
  EXPECT_EQ(f.call("main.App.GetHuddleJoinInfo"), "null");
  EXPECT_EQ(f.logLines(), std::vector<std::string>{"WARN GetHuddleJoinInfo called but no join info stored"});
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "false");
}

// The window is looked up by the name "huddle" that huddleWindowOptions sets.
TEST(HuddleWindow, OpenCreatesTheWindowAsSpecifiedAndStoresTheJoinInfo) {
  Fixture f;
  EXPECT_EQ(f.call("main.App.OpenHuddleWindow", kOpenA), "null");
  auto w = f.shell.windowNamed("huddle");
  ASSERT_TRUE(w);
  const WindowOptions& o = w->options();
  EXPECT_EQ(o.title, "zavik \xE2\x80\x93 Huddle");  // en dash
  EXPECT_EQ(std::tie(o.width, o.height, o.minWidth, o.minHeight), std::make_tuple(900, 640, 640, 480));
  EXPECT_EQ(o.startPath, "/huddle-window");
  EXPECT_TRUE(o.centred && o.resizable && o.buttonsHidden);
  EXPECT_FALSE(o.frameless || o.alwaysOnTop || o.hidden || o.fileDrop);
  EXPECT_EQ(std::tie(o.bgR, o.bgG, o.bgB, o.bgA), std::make_tuple(32, 33, 36, 255));
  // show() and focus() run during the open, so the window is visible and the shell recorded a
  // Focus call for it.
  EXPECT_TRUE(w->visible());
  auto calls = f.shell.windowCalls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "huddle.Focus"), calls.end());

  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "true");
  EXPECT_EQ(f.call("main.App.GetHuddleJoinInfo"),
            R"({"room_name":"room-a","display_name":"Ann","with_video":true,"channel_id":"c1","label":"Standup"})");
  EXPECT_EQ(f.logLines(),
            (std::vector<std::string>{"INFO Opened huddle window",
                                      "INFO GetHuddleJoinInfo returning room=room-a display=Ann channel=c1"}));
  // No close hook has run yet, so nothing has been emitted.
  EXPECT_TRUE(f.shell.eventsNamed("huddle:window-closed").empty());
}

// The second open swaps the first window out under huddleMu and closes it afterwards. The first
// window's hook compares its weak pointer with the slot, finds the second window there, and leaves
// the slot set while still emitting its one event.
TEST(HuddleWindow, SecondOpenReplacesTheWindowAndEmitsOneCloseForTheFirst) {
  Fixture f;
  f.call("main.App.OpenHuddleWindow", kOpenA);
  auto first = f.shell.windowNamed("huddle");
  f.call("main.App.OpenHuddleWindow", kOpenB);
  auto second = f.shell.windowNamed("huddle");
  ASSERT_NE(first, second);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "true");  // the first window's hook left the second alone
  EXPECT_EQ(f.shell.eventsNamed("huddle:window-closed").size(), 1u);
  // Each open replaces the join info, so the second open's values are the ones returned.
  EXPECT_EQ(f.call("main.App.GetHuddleJoinInfo"),
            R"({"room_name":"room-b","display_name":"Bob","with_video":false,"channel_id":"c2","label":"Retro"})");
}

// CloseHuddleWindow empties the slot before closing, so the hook finds nothing to clear but still
// logs and emits. The join info is not touched by a close.
TEST(HuddleWindow, CloseKeepsTheJoinInfoAndTheHookEmitsOnce) {
  Fixture f;
  f.call("main.App.OpenHuddleWindow", kOpenA);
  auto w = f.shell.windowNamed("huddle");
  EXPECT_EQ(f.call("main.App.CloseHuddleWindow"), "null");
  EXPECT_TRUE(w->closed());
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "false");
  EXPECT_EQ(f.shell.eventsNamed("huddle:window-closed").size(), 1u);
  // The first line is the open's. Skipping it leaves the programmatic close line before the hook's
  // line, because the shell is asked to close only after CloseHuddleWindow has logged.
  auto lines = f.logLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"INFO Closed huddle window programmatically", "INFO Huddle window closed"}));
  EXPECT_NE(f.call("main.App.GetHuddleJoinInfo").find(R"("room_name":"room-a")"), std::string::npos);
}

// A close started by the shell rather than by a binding still runs the hook, which clears the slot
// because the closing window is the stored one.
TEST(HuddleWindow, WindowClosedFromOutsideClearsTheSlot) {
  Fixture f;
  f.call("main.App.OpenHuddleWindow", kOpenA);
  f.shell.windowNamed("huddle")->close();  // e.g. the application quitting
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "false");
  EXPECT_EQ(f.shell.eventsNamed("huddle:window-closed").size(), 1u);
  f.shell.windowNamed("huddle")->close();  // a second close of the same window runs no hook
  EXPECT_EQ(f.shell.eventsNamed("huddle:window-closed").size(), 1u);
}

// Both bindings return at their empty-slot check before touching the shell or the log, so no
// window call, log line or event is recorded.
TEST(HuddleWindow, CloseAndFocusWithoutAWindowDoNothing) {
  Fixture f;
  EXPECT_EQ(f.call("main.App.CloseHuddleWindow"), "null");
  EXPECT_EQ(f.call("main.App.FocusHuddleWindow"), "null");
  EXPECT_TRUE(f.shell.windowCalls().empty());
  EXPECT_TRUE(f.logLines().empty());
  EXPECT_TRUE(f.shell.events().empty());
}

// Only the calls after the open are compared, which leaves out the open's own Show and Focus. The
// pair of always-on-top calls leaves the window unpinned.
TEST(HuddleWindow, FocusShowsAndRaisesWithoutPinning) {
  Fixture f;
  f.call("main.App.OpenHuddleWindow", kOpenA);
  auto before = f.shell.windowCalls().size();
  f.call("main.App.FocusHuddleWindow");
  auto calls = f.shell.windowCalls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"huddle.Show", "huddle.SetAlwaysOnTop(true)", "huddle.SetAlwaysOnTop(false)"}));
}

// Without a shell the open still stores join info under the lock, but no window is made, so the
// slot stays empty.
TEST(HuddleWindow, OpenWithoutAWindowSystemStoresOnly) {
  Fixture f(/*withShell=*/false);
  EXPECT_EQ(f.call("main.App.OpenHuddleWindow", kOpenA), "null");
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "false");
  EXPECT_TRUE(f.shell.windowCalls().empty());
  EXPECT_NE(f.call("main.App.GetHuddleJoinInfo").find(R"("display_name":"Ann")"), std::string::npos);
}

// Empty strings come back as empty members, not as missing or null ones.
TEST(HuddleWindow, EmptyChannelAndLabelStayEmptyStrings) {
  Fixture f;
  f.call("main.App.OpenHuddleWindow", R"(["r","D",false,"",""])");
  EXPECT_EQ(f.call("main.App.GetHuddleJoinInfo"),
            R"({"room_name":"r","display_name":"D","with_video":false,"channel_id":"","label":""})");
}

// A string where the bool goes fails the call with an error naming the binding and the argument's
// 1-based position (the flag is third), and no window is left open.
TEST(HuddleWindow, WrongArgumentsFailTheCall) {
  Fixture f;
  EXPECT_TRUE(f.call("main.App.OpenHuddleWindow", R"(["r","D","yes","",""])")
                  .starts_with("ERROR: OpenHuddleWindow: argument 3"));
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "false");
}

// Opens and closes racing from many threads must neither deadlock nor leave two windows open.
TEST(HuddleWindow, ConcurrentOpenAndCloseKeepAtMostOneWindow) {
  Fixture f;
  std::vector<std::thread> threads;
  // Four threads make 50 rounds each. Thread t closes where (i + t) % 3 == 0, e.g. i = 0, 3, 6 for
  // t = 0 and i = 2, 5, 8 for t = 1, so closes from one thread overlap opens from the others.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 3 == 0) f.call("main.App.CloseHuddleWindow");
        else f.call("main.App.OpenHuddleWindow", kOpenA);
        // Focus runs every round, with or without a window, to race its locked show and
        // always-on-top calls against the replace and close paths.
        f.call("main.App.FocusHuddleWindow");
      }
    });
  for (auto& th : threads) th.join();
  // A final open after every thread has joined ensures a live window, whatever state the race
  // left.
  f.call("main.App.OpenHuddleWindow", kOpenB);
  EXPECT_EQ(f.call("main.App.IsHuddleWindowOpen"), "true");
  // Each creation records one Focus (the Focus binding itself does not); all but the last closed.
  size_t created = 0, closed = 0;
  for (const auto& c : f.shell.windowCalls()) {
    if (c == "huddle.Focus") ++created;
    if (c == "huddle.Close") ++closed;
  }
  // Every window but the last was closed once, either by a replacing open or by CloseHuddleWindow.
  // One more close would mean a window closed twice; one fewer would mean two windows left open.
  EXPECT_EQ(closed, created - 1);
  EXPECT_EQ(f.shell.eventsNamed("huddle:window-closed").size(), closed);  // one event per closed window
  // windowNamed gives the most recently created window here, the one from the final open.
  EXPECT_FALSE(f.shell.windowNamed("huddle")->closed());
}
