/*
 * Tests App through a Fixture that pairs a TestingShell with an App and every registered binding;
 * call returns a binding's result text, or "ERROR: " followed by the error. The tests cover the
 * API base read from the environment, the log ring's capacity, order and events, the log bindings,
 * the developer menu items and the window bindings.
 */
#include "host/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/bindings.h"
#include "host/startup.h"
#include "shell/testing/testing_shell.h"

using namespace zv;

namespace {
struct Fixture {
  TestingShell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings b;
  Fixture() {
    app->shellApp = &shell;
    registerAllBindings(b);
  }
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = b.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }
};
}  // namespace

TEST(App, ApiBaseFromEnvironment) {
  struct Case {
    const char* env;
    std::string want;
  } cases[] = {
      {nullptr, kDefaultAPIBase},
      {"", kDefaultAPIBase},
      {" http://x/ ", " http://x/ "},  // verbatim, no trimming
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    // NewApp reads the variable only when it builds the App, so each case sets or unsets it just
    // before NewApp; it is unset again afterwards so later tests see the default.
    if (c.env) setenv("DALVO_API_BASE", c.env, 1);
    else unsetenv("DALVO_API_BASE");
    EXPECT_EQ(NewApp(nullptr, nullptr)->apiBase(), c.want);
  }
  unsetenv("DALVO_API_BASE");
  EXPECT_TRUE(std::string(kDefaultAPIBase).starts_with("https://"));
  EXPECT_TRUE(std::string(kDefaultAPIBase).ends_with("/api/v1"));
}

TEST(LogBuffer, KeepsTheLast500InOrderAndEmitsEach) {
  Fixture f;
  for (int i = 1; i <= 501; ++i) f.app->log("INFO", "line " + std::to_string(i));
  auto logs = f.app->logs();
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs.front().message, "line 2");
  EXPECT_EQ(logs.back().message, "line 501");
  auto events = f.shell.eventsNamed("log-entry");
  ASSERT_EQ(events.size(), 501u);
  EXPECT_NE(events.back().payload.find(R"("level":"INFO","message":"line 501"})"), std::string::npos);
  EXPECT_TRUE(events.back().payload.starts_with(R"({"timestamp":")"));
}

TEST(LogBuffer, BindingsBehaveAsTheUiExpects) {
  Fixture f;
  // An empty buffer gives an empty JSON array and an empty JSON string.
  EXPECT_EQ(f.call("GetLogs"), "[]");
  EXPECT_EQ(f.call("GetLogsText"), R"("")");
  f.app->log("INFO", "a");
  f.app->log("ERROR", "two\nlines");
  auto text = f.call("GetLogsText");
  // The \n here is the JSON escape inside the returned string: each entry reads "] LEVEL: message"
  // followed by a newline, and the next entry starts with "[".
  EXPECT_NE(text.find(R"(] INFO: a\n[)"), std::string::npos);
  EXPECT_NE(text.find(R"(] ERROR: two\nlines\n")"), std::string::npos);

  f.shell.clearEvents();
  // ClearLogs empties the ring and then logs "Logs cleared", so exactly one entry and one event
  // remain.
  EXPECT_EQ(f.call("main.App.ClearLogs"), "null");
  auto logs = f.app->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, "INFO");
  EXPECT_EQ(logs[0].message, "Logs cleared");
  EXPECT_EQ(f.shell.eventsNamed("log-entry").size(), 1u);

  // LogFromJS takes [level, message] and stores the message with "[JS] " in front.
  EXPECT_EQ(f.call("LogFromJS", R"(["WARN","x"])"), "null");
  EXPECT_EQ(f.app->logs().back().level, "WARN");
  EXPECT_EQ(f.app->logs().back().message, "[JS] x");
}

TEST(LogBuffer, LinesBeforeTheShellAreKeptButNotEmitted) {
  auto app = NewApp(nullptr, nullptr);
  // This line is logged before shellApp is set, so it is stored but never emitted.
  app->log("INFO", "early");
  TestingShell shell;
  app->shellApp = &shell;
  app->log("INFO", "late");
  EXPECT_EQ(app->logs().size(), 2u);
  EXPECT_EQ(shell.eventsNamed("log-entry").size(), 1u);
}

TEST(LogBuffer, ConcurrentWritersKeepEventOrderEqualToEntryOrder) {
  Fixture f;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) f.app->log("DEBUG", std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  auto logs = f.app->logs();
  auto events = f.shell.eventsNamed("log-entry");
  ASSERT_EQ(events.size(), 800u);
  // Four writers times 200 lines give 800 events, and the ring keeps the last 500, so events 300
  // to 799 must equal the kept entries in order.
  for (size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(events[300 + i].payload, json::encodeText(logs[i])) << i;
}

TEST(Menu, DeveloperItemsActOnTheLog) {
  Fixture f;
  f.app->window = f.shell.createWindow(mainWindowOptions());
  Menu m = buildAppMenu(*f.app);
  auto item = [&](std::string_view label) -> const MenuItem& {
    for (const auto& s : m.submenus)
      for (const auto& i : s.items)
        if (i.label == label) return i;
    throw std::runtime_error("no item");
  };
  EXPECT_EQ(item("Preferences…").accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(item("Toggle Log Panel").accelerator, "CmdOrCtrl+l");
  EXPECT_EQ(item("Copy Logs to Clipboard").accelerator, "CmdOrCtrl+Shift+l");

  // Copying an empty buffer puts "" on the clipboard and logs one line about the copy.
  item("Copy Logs to Clipboard").action();  // empty buffer
  EXPECT_EQ(f.shell.clipboard(), "");
  ASSERT_EQ(f.app->logs().size(), 1u);
  EXPECT_EQ(f.app->logs()[0].message, "Logs copied to clipboard");

  item("Preferences…").action();
  item("Toggle Log Panel").action();
  EXPECT_EQ(f.shell.eventsNamed("settings:open").size(), 1u);
  EXPECT_EQ(f.shell.eventsNamed("toggle-logs").size(), 1u);
  EXPECT_EQ(f.shell.eventsNamed("settings:open")[0].payload, "null");
  item("Clear Logs").action();
  EXPECT_EQ(f.app->logs().back().message, "Logs cleared");
}

TEST(Window, DropsAndButtonBindings) {
  Fixture f;
  // With no window set, both bindings return null and make no window calls.
  EXPECT_EQ(f.call("ShowWindowButtons"), "null");  // no window yet: nothing happens
  EXPECT_EQ(f.call("FocusMainWindow"), "null");
  auto w = f.shell.createWindow(mainWindowOptions());
  f.app->window = w;
  w->onFilesDropped([&](std::vector<std::string> p) { onFilesDropped(*f.app, p); });
  auto tw = f.shell.windowNamed("main");
  EXPECT_FALSE(tw->visible());
  // An empty drop emits nothing; in the next payload, the quote inside a file name is escaped.
  tw->dropFiles({});
  EXPECT_TRUE(f.shell.eventsNamed("drive:files-dropped").empty());
  tw->dropFiles({"/a b/1.txt", "/x\"y", "/z"});
  auto ev = f.shell.eventsNamed("drive:files-dropped");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, R"({"filenames":["/a b/1.txt","/x\"y","/z"]})");

  f.call("ShowWindowButtons");
  f.call("FocusMainWindow");
  // The exact order of the window calls made by the two bindings above.
  std::vector<std::string> want{"main.SetButtonStates(0,0,0)", "main.Show", "main.SetAlwaysOnTop(true)",
                                "main.SetAlwaysOnTop(false)", "main.Focus"};
  EXPECT_EQ(f.shell.windowCalls(), want);
  EXPECT_TRUE(tw->visible());
  // The options come from mainWindowOptions: frameless, hidden at creation, accepting file drops,
  // buttons hidden, with a minimum width of 600.
  auto o = tw->options();
  EXPECT_EQ(o.title, "zavik");
  EXPECT_TRUE(o.frameless && o.hidden && o.fileDrop && o.buttonsHidden);
  EXPECT_EQ(o.minWidth, 600);
}
