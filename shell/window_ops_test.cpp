#include "shell/window_ops.h"

#include <gtest/gtest.h>

#include "shell/testing/testing_shell.h"

using namespace zv;

namespace {

// Parameter kinds of the table's operations, for the generated bad-argument cases.
enum class P { Size, Colour, Text, TextOrNull };

struct Op {
  const char* name;
  std::vector<P> params;
  bool needsWindow;
};

const std::vector<Op> kOps = {
    {"window.Show", {}, true},
    {"window.Hide", {}, true},
    {"window.SetSize", {P::Size, P::Size}, true},
    {"window.SetMinSize", {P::Size, P::Size}, true},
    {"window.Center", {}, true},
    {"window.SetBackgroundColour", {P::Colour, P::Colour, P::Colour, P::Colour}, true},
    {"window.Minimise", {}, true},
    {"window.ToggleMaximise", {}, true},
    {"window.Maximise", {}, true},
    {"window.Restore", {}, true},
    {"window.IsMaximised", {}, true},
    {"window.SetTitle", {P::Text}, true},
    {"window.Quit", {}, false},
    {"clipboard.SetText", {P::Text}, false},
    {"clipboard.GetText", {}, false},
    {"dialog.Queue", {P::TextOrNull}, false},
};

std::string goodArg(P p) {
  switch (p) {
    case P::Size: return "10";
    case P::Colour: return "7";
    case P::Text: return "\"t\"";
    case P::TextOrNull: return "\"/tmp/a\"";
  }
  return "";
}

std::string join(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? "," : "") + args[i];
  return out + "]";
}

struct Bad {
  std::string args;
  std::string error;
};

// Every way the arguments of one operation can be wrong, with the error each must give.
std::vector<Bad> badCases(const Op& op) {
  std::string n = op.name;
  std::vector<std::string> good;
  for (P p : op.params) good.push_back(goodArg(p));
  size_t count = good.size();
  auto countText = [&](size_t got) {
    return n + ": expected " + std::to_string(count) + " argument" + (count == 1 ? "" : "s") + ", got " +
           std::to_string(got);
  };
  std::vector<Bad> out;
  auto more = good;
  more.push_back("1");
  out.push_back({join(more), countText(count + 1)});
  if (count > 0) {
    auto fewer = good;
    fewer.pop_back();
    out.push_back({join(fewer), countText(count - 1)});
  }
  out.push_back({"{}", n + ": arguments must be a JSON array"});
  out.push_back({"[1,", n + ": malformed arguments: invalid JSON at offset 3: unexpected end of input"});
  for (size_t i = 0; i < count; ++i) {
    std::string at = n + ": argument " + std::to_string(i + 1) + ": expected ";
    auto with = [&](std::string v) {
      auto a = good;
      a[i] = std::move(v);
      return join(a);
    };
    switch (op.params[i]) {
      case P::Size:
      case P::Colour: {
        int64_t hi = op.params[i] == P::Size ? 100000 : 255;
        std::string range = std::to_string(0) + ".." + std::to_string(hi);
        out.push_back({with("\"10\""), at + "integer (cannot decode string into integer)"});
        out.push_back({with("true"), at + "integer (cannot decode boolean into integer)"});
        out.push_back({with("10.5"), at + "integer (cannot decode number 10.5 into an integer)"});
        out.push_back({with("10.0"), at + "integer (cannot decode number 10.0 into an integer)"});
        out.push_back({with("1e1"), at + "integer (cannot decode number 1e1 into an integer)"});
        out.push_back({with("null"), at + "integer (cannot decode null into integer)"});
        out.push_back({with("-1"), n + ": -1 is outside " + range});
        out.push_back({with(std::to_string(hi + 1)), n + ": " + std::to_string(hi + 1) + " is outside " + range});
        out.push_back({with("99999999999999999999"), at + "integer (number 99999999999999999999 out of range)"});
        break;
      }
      case P::Text:
        out.push_back({with("5"), at + "string (cannot decode number into string)"});
        out.push_back({with("[\"t\"]"), at + "string (cannot decode array into string)"});
        out.push_back({with("null"), at + "string (cannot decode null into string)"});
        break;
      case P::TextOrNull:
        out.push_back({with("5"), at + "string or null (cannot decode number into string)"});
        out.push_back({with("{}"), at + "string or null (cannot decode object into string)"});
        break;
    }
  }
  return out;
}

TEST(WindowOps, EveryBadArgumentIsRefusedWithoutEffect) {
  TestingShell shell;
  auto w = shell.createWindow({.name = "main", .hidden = true});
  WindowOpContext ctx{shell, w};
  size_t checked = 0;
  for (const auto& op : kOps) {
    for (const auto& bad : badCases(op)) {
      auto r = callWindowOp(ctx, op.name, bad.args);
      ASSERT_FALSE(r) << op.name << " " << bad.args << " answered " << *r;
      EXPECT_EQ(r.error().text(), bad.error) << op.name << " " << bad.args;
      ++checked;
    }
  }
  EXPECT_TRUE(shell.windowCalls().empty()) << shell.windowCalls().front();
  EXPECT_EQ(shell.clipboard(), "");
  EXPECT_FALSE(shell.quitRequested());
  EXPECT_FALSE(shell.openFileDialog({}));  // nothing was queued
  EXPECT_GT(checked, kOps.size() * 3);
}

TEST(WindowOps, GoodCallsReachTheWindowAndTheShell) {
  TestingShell shell;
  auto w = shell.createWindow({.name = "main", .hidden = true});
  WindowOpContext ctx{shell, w};
  struct Case {
    const char* name;
    const char* args;
    const char* result;
    const char* call;  // recorded window call, "" for none
  } cases[] = {
      {"window.Show", "[]", "null", "main.Show"},
      {"window.Hide", "", "null", "main.Hide"},
      {"window.SetSize", "[0,100000]", "null", "main.SetSize(0,100000)"},
      {"window.SetMinSize", "[ 640 , 480 ]", "null", "main.SetMinSize(640,480)"},
      {"window.Center", "null", "null", "main.Center"},
      {"window.SetBackgroundColour", "[0,128,255,-0]", "null", "main.SetBackgroundColour(0,128,255,0)"},
      {"window.Minimise", "[]", "null", "main.Minimise"},
      {"window.IsMaximised", "[]", "false", ""},
      {"window.ToggleMaximise", "[]", "null", "main.ToggleMaximise"},
      {"window.IsMaximised", "[]", "true", ""},
      {"window.Restore", "[]", "null", "main.Restore"},
      {"window.IsMaximised", "[]", "false", ""},
      {"window.Maximise", "[]", "null", "main.Maximise"},
      {"window.IsMaximised", "[]", "true", ""},
      {"window.SetTitle", R"(["Zavik – \u00e9 \"q\""])", "null", "main.SetTitle(Zavik – é \"q\")"},
      {"clipboard.SetText", R"(["copied \ud83d\ude00"])", "null", ""},
      {"clipboard.GetText", "[]", R"("copied 😀")", ""},
      {"dialog.Queue", R"(["/tmp/a b.png"])", "null", ""},
      {"dialog.Queue", "[null]", "null", ""},
  };
  std::vector<std::string> wantCalls;
  for (const auto& c : cases) {
    auto r = callWindowOp(ctx, c.name, c.args);
    ASSERT_TRUE(r) << c.name << " " << c.args << ": " << r.error().text();
    EXPECT_EQ(*r, c.result) << c.name << " " << c.args;
    if (*c.call) wantCalls.push_back(c.call);
  }
  EXPECT_EQ(shell.windowCalls(), wantCalls);
  EXPECT_EQ(shell.clipboard(), "copied 😀");
  EXPECT_EQ(shell.openFileDialog({}).value(), std::optional<std::string>("/tmp/a b.png"));
  EXPECT_EQ(shell.saveFileDialog({}).value(), std::nullopt);

  EXPECT_FALSE(shell.quitRequested());
  ASSERT_TRUE(callWindowOp(ctx, "window.Quit", "[]"));
  EXPECT_TRUE(shell.quitRequested());
}

TEST(WindowOps, WindowOperationsNeedAWindowOthersDoNot) {
  TestingShell shell;
  WindowOpContext ctx{shell, nullptr};
  for (const auto& op : kOps) {
    std::vector<std::string> good;
    for (P p : op.params) good.push_back(goodArg(p));
    auto r = callWindowOp(ctx, op.name, join(good));
    if (op.needsWindow) {
      ASSERT_FALSE(r) << op.name;
      EXPECT_EQ(r.error().text(), std::string(op.name) + ": no window");
    } else {
      EXPECT_TRUE(r) << op.name << ": " << r.error().text();
    }
  }
  // Argument errors come before the missing window.
  auto r = callWindowOp(ctx, "window.SetSize", "[1,100001]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "window.SetSize: 100001 is outside 0..100000");
}

TEST(WindowOps, UnknownNamesAndTheTableItself) {
  TestingShell shell;
  WindowOpContext ctx{shell, shell.createWindow({.name = "main"})};
  for (const char* name :
       {"window.Nope", "window.", "clipboard.Clear", "dialog.Open", "window.show", "main.App.Show"}) {
    auto r = callWindowOp(ctx, name, "[]");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), std::string("unknown binding: ") + name);
  }
  EXPECT_TRUE(isWindowOp("window.Nope"));
  EXPECT_TRUE(isWindowOp("dialog.Queue"));
  EXPECT_FALSE(isWindowOp("main.App.GetAPIBase"));
  EXPECT_FALSE(isWindowOp("windowShow"));

  // The test's list is the table: nothing registered goes untested.
  std::vector<std::string> listed, registered;
  for (const auto& op : kOps) listed.push_back(op.name);
  for (const auto& [name, e] : windowOps().entries()) registered.push_back(name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, registered);

  auto d = json::parse(describeWindowOps());
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->size(), kOps.size());
  std::map<std::string, std::string> byName;
  for (const auto& e : *d) byName[e["name"].get<std::string>()] = e.dump();
  EXPECT_EQ(
      byName["window.SetBackgroundColour"],
      R"({"name":"window.SetBackgroundColour","params":["int","int","int","int"],"result":"void","returns":"void"})");
  EXPECT_EQ(byName["window.IsMaximised"],
            R"({"name":"window.IsMaximised","params":[],"result":"bool","returns":"boolean"})");
  EXPECT_EQ(byName["dialog.Queue"], R"({"name":"dialog.Queue","params":["text?"],"result":"void","returns":"void"})");
  EXPECT_EQ(byName["clipboard.GetText"],
            R"({"name":"clipboard.GetText","params":[],"result":"text","returns":"string"})");
}

}  // namespace
