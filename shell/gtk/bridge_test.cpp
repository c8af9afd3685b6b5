/*
 * Tests the bridge's pure functions against fixed tables, then runs the generated runtime script
 * inside a bare JavaScriptCore context. The Runtime fixture builds a fake window whose message
 * handler pushes posted strings into an array. It injects the runtime with a known token and calls
 * the delivery function by its token-bearing name. Together these check posting, result settling,
 * event fan-out and the runtime's resistance to replacement end to end without WebKit.
 */
#include "shell/gtk/bridge.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "core/json.h"

using namespace zv;
using namespace zv::gtkbridge;

TEST(GtkBridge, OwnPages) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"zavik://app/", true},
      {"zavik://app/huddle-window?x=1", true},
      {"zavik://app", false},  // no path: never a page WebKit reports
      {"zavik://apps/", false},
      {"zavik://app.evil/", false},
      {"ZAVIK://app/", false},
      {"http://app/", false},
      {"https://zavik.app/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOwnPage(c.uri), c.own) << c.uri;
  EXPECT_EQ(pageUri("/"), "zavik://app/");
  EXPECT_EQ(pageUri("/huddle-window"), "zavik://app/huddle-window");
  // An empty path still yields the root page, which isOwnPage accepts.
  EXPECT_EQ(pageUri(""), "zavik://app/");
}

TEST(GtkBridge, TokensAreFreshAndLong) {
  std::string a = newToken(), b = newToken();
  // 24 random bytes as hex give 48 characters. Two draws differing is only a smoke check.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GtkBridge, ParseCall) {
  const std::string tok = "t0k";
  auto ok = parseCall(R"({"token":"t0k","id":7,"name":"main.App.GetMessages","args":["a", 1, {"k":[true]}]})", tok);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->name, "main.App.GetMessages");
  // The spaces inside args survive because they are kept as raw bytes, not re-serialised.
  EXPECT_EQ(ok->args, R"(["a", 1, {"k":[true]}])");  // exactly as posted
  auto noArgs = parseCall(R"({"token":"t0k","id":1,"name":"main.App.GetLogs"})", tok);
  ASSERT_TRUE(noArgs);
  EXPECT_EQ(noArgs->args, "[]");
  // Any key order, an unknown extra key and a null args are all accepted.
  auto nullArgs = parseCall(R"({"args":null,"extra":{"x":[1]},"name":"main.App.GetLogs","id":2,"token":"t0k"})", tok);
  ASSERT_TRUE(nullArgs) << nullArgs.error().text();
  EXPECT_EQ(nullArgs->args, "[]");
  EXPECT_EQ(nullArgs->id, 2);

  struct Bad {
    const char* message;
    const char* why;
  } bad[] = {
      {R"({"id":1,"name":"x","args":[]})", "no token"},
      {R"({"token":"t0","id":1,"name":"x","args":[]})", "shorter token"},
      {R"({"token":"t0k!","id":1,"name":"x","args":[]})", "longer token"},
      {R"({"token":"T0K","id":1,"name":"x","args":[]})", "token differs in case"},
      {R"({"token":1,"id":1,"name":"x","args":[]})", "token not a string"},
      {R"({"token":"t0k","id":0,"name":"x"})", "id not positive"},
      {R"({"token":"t0k","id":"1","name":"x"})", "id a string"},
      {R"({"token":"t0k","id":1.5,"name":"x"})", "id fractional"},
      {R"({"token":"t0k","id":1})", "no name"},
      {R"({"token":"t0k","id":1,"name":7})", "name not a string"},
      {R"({"token":"t0k","id":1,"name":""})", "empty name"},
      {R"({"token":"t0k","id":1,"name":"x","args":[1,)", "truncated arguments"},
      {R"({"token":"t0k","id":1,"name":"x"} x)", "trailing text"},
      {R"(["t0k",1,"x"])", "not an object"},
      {R"({"token":"t0k","id":1,"name":"x")", "truncated"},
      {"", "empty"},
  };
  for (const auto& b : bad) EXPECT_FALSE(parseCall(b.message, tok)) << b.why;
  EXPECT_FALSE(parseCall(R"({"token":"","id":1,"name":"x"})", "")) << "an empty token never matches";
}

TEST(GtkBridge, BatchesAreJsonData) {
  Batch b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.take(), "[]");
  // A result holding script-closing markup must come back as plain string data.
  b.result(1, R"({"a":"</script><script>alert(1)</script>"})");
  // The error text mixes quotes, a backslash and U+2028, all of which must come back unchanged at
  // index 1.
  b.error(2, "bad \"quote\" \\ and \u2028 line");
  b.event("log-entry", R"({"level":"INFO"})");
  b.event("toggle-logs", "null");
  // Invalid JSON is replaced by null, so the other five items still parse.
  b.event("broken", "{not json");
  // An empty result also becomes null.
  b.result(3, "");
  EXPECT_EQ(b.size(), 6u);
  std::string text = b.take();
  EXPECT_TRUE(b.empty());
  auto v = json::parse(text);
  ASSERT_TRUE(v) << text;
  ASSERT_EQ(v->size(), 6u);
  EXPECT_EQ((*v)[0]["v"]["a"], "</script><script>alert(1)</script>");
  EXPECT_EQ((*v)[1]["ok"], false);
  EXPECT_EQ((*v)[1]["e"], "bad \"quote\" \\ and \u2028 line");
  EXPECT_EQ((*v)[2]["n"], "log-entry");
  EXPECT_TRUE((*v)[3]["d"].is_null());
  EXPECT_TRUE((*v)[4]["d"].is_null()) << "a malformed payload travels as null";
  EXPECT_TRUE((*v)[5]["v"].is_null());
}

TEST(GtkBridge, FilePathsFromUriList) {
  auto paths = filePathsFromUriList(
      "# dragged from a file manager\r\nfile:///tmp/a%20b.txt\r\nhttp://example.invalid/x\r\n"
      "file:///home/u/%C3%A9t%C3%A9.png\r\nfile://otherhost/etc/passwd\r\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a b.txt", "/home/u/\xC3\xA9t\xC3\xA9.png"}));
  EXPECT_TRUE(filePathsFromUriList("").empty());
}

TEST(GtkBridge, Accelerators) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CmdOrCtrl+,", "<Primary>comma"},
      {"CmdOrCtrl+l", "<Primary>l"},
      {"CmdOrCtrl+Shift+l", "<Primary><Shift>l"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"F5", "F5"},
      {"CmdOrCtrl++", "<Primary>plus"},
      {"", ""},
      {"Hyper+x", ""},
      {"CmdOrCtrl+NoSuchKey", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gtkAccelerator(c.in), c.out) << c.in;
}

// The page-side runtime, run by JavaScriptCore with a stand-in for WebKit's message handler.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = jsc_context_new();
    // Stands in for WebKit: window is the global object and its own top, and each posted message
    // lands in posted.
    eval(R"(var window = globalThis; window.top = window; var posted = [];
            window.webkit = { messageHandlers: { zavik: { postMessage(m) { posted.push(m); } } } };)");
    eval(runtimeScript(token_));
  }
  void TearDown() override { g_object_unref(ctx_); }
  std::string eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), gssize(code.size()));
    // An exception is returned as text so a test can compare it. It is then cleared so the next
    // evaluation does not see it.
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      std::string msg = jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
      g_object_unref(v);
      return "EXCEPTION " + msg;
    }
    // Results come back as JSON text, or "undefined" when there is no JSON form.
    gchar* json = jsc_value_to_json(v, 0);
    std::string out = json ? json : "undefined";
    g_free(json);
    g_object_unref(v);
    return out;
  }
  void deliver(const std::string& batch) {
    // The batch is quoted into a string argument, since the runtime's deliver parses text.
    eval("window['__zavikDeliver_" + token_ + "'](" + json::quoteString(batch) + ")");
  }
  std::string token_ = "0123abcd";
  JSCContext* ctx_ = nullptr;
};

TEST_F(Runtime, CallsPostTheTokenAndResultsSettleTheirPromises) {
  eval(R"(var out = {}; window.__zavik.call('main.App.A', [1, 'x']).then(v => out.a = v, e => out.a = 'rejected');
          window.__zavik.call('main.App.B', 'not an array').then(v => out.b = v, e => out.b = 'E:' + e.message);
          window.__zavik.call('main.App.C', []).then(v => out.c = v);)");
  // posted holds stringified messages, so each is parsed twice: once for the eval's JSON form and
  // once for the message itself.
  auto first = json::parse(eval("posted[0]"));
  ASSERT_TRUE(first);
  auto msg = json::parse(first->get<std::string>());
  ASSERT_TRUE(msg);
  EXPECT_EQ((*msg)["token"], token_);
  EXPECT_EQ((*msg)["id"], 1);
  EXPECT_EQ((*msg)["name"], "main.App.A");
  EXPECT_EQ((*msg)["args"], json::Value::array({1, "x"}));
  // The second call passed a non-array, which the runtime turned into an empty array.
  EXPECT_EQ(json::parse(json::parse(eval("posted[1]"))->get<std::string>())->at("args"), json::Value::array());

  Batch b;
  // The value holds quote and throw text that would run if the batch were evaluated. Here it must
  // arrive as a string.
  b.result(1, R"({"s":"'); throw 1; ('"})");
  b.error(2, "B: wrong");
  b.result(99, "1");  // stale or unknown: ignored
  deliver(b.take());
  // Call C never got a result, so out has no c.
  EXPECT_EQ(eval("out"), R"({"a":{"s":"'); throw 1; ('"},"b":"E:B: wrong"})");
  deliver(R"([{"t":"r","id":1,"ok":true,"v":"again"}])");  // settled calls stay settled
  EXPECT_EQ(eval("out.a.s"), R"("'); throw 1; ('")");
}

TEST_F(Runtime, EventsReachEveryListenerEvenWhenOneThrows) {
  eval(R"(var got = []; window.__zavik.onEvent(() => { throw new Error('boom'); });
          window.__zavik.onEvent((n, d) => got.push([n, d])); var console = { error() {} };)");
  Batch b;
  b.event("toggle-logs", "null");
  b.event("drive:files-dropped", R"({"filenames":["/tmp/a b"]})");
  deliver(b.take());
  deliver("not json at all");  // dropped, nothing thrown at the host
  // The throwing listener, registered first, does not stop the second one from getting both events
  // in order.
  EXPECT_EQ(eval("got"), R"([["toggle-logs",null],["drive:files-dropped",{"filenames":["/tmp/a b"]}]])");
}

TEST_F(Runtime, ThePageCannotReplaceTheBridge) {
  // Neither write throws in this non-strict code. Both are ignored, because the property is
  // read-only and the object is frozen.
  eval("window.__zavik = { call() { return 'fake'; } }; window.__zavik.call = null;");
  EXPECT_EQ(eval("typeof window.__zavik.call"), R"("function")");
  EXPECT_EQ(eval("Object.isFrozen(window.__zavik)"), "true");
  EXPECT_EQ(eval("JSON.stringify(Object.keys(window.__zavik))"), R"("[\"call\",\"onEvent\"]")");
  // Running the runtime again (a second injection) keeps the first one.
  eval(runtimeScript("other"));
  // The new call must carry the first token, which shows the second injection returned early.
  eval("window.__zavik.call('main.App.X', [])");
  auto last = json::parse(json::parse(eval("posted[posted.length - 1]"))->get<std::string>());
  EXPECT_EQ((*last)["token"], token_);
}

TEST(GtkBridge, RuntimeStaysOutOfInlineFrames) {
  JSCContext* ctx = jsc_context_new();
  std::string prelude =
      "var window = globalThis; window.top = {}; var posted = [];"
      "window.webkit = { messageHandlers: { zavik: { postMessage(m) { posted.push(m); } } } };";
  g_object_unref(jsc_context_evaluate(ctx, prelude.c_str(), -1));
  std::string rt = runtimeScript("tok");
  g_object_unref(jsc_context_evaluate(ctx, rt.c_str(), -1));
  JSCValue* v = jsc_context_evaluate(ctx, "typeof window.__zavik", -1);
  gchar* s = jsc_value_to_string(v);
  // The runtime returned before defining anything.
  EXPECT_STREQ(s, "undefined");
  g_free(s);
  g_object_unref(v);
  g_object_unref(ctx);
}
