/*
 * Exercises the call route end to end in four tests. They cover decoding bodies into a name and an
 * argument span, wrapping runner results and errors with their status codes, routing names to the
 * bindings or the window-operation table, and draining a chunked request body.
 */
#include "shell/browser/call_route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/bindings.h"
#include "shell/testing/testing_shell.h"

using namespace zv;
using namespace zv::browser;
using ::testing::StartsWith;

namespace {

TEST(CallRoute, DecodesTheBodyInOnePass) {
  struct Case {
    std::string body;
    std::string name, args;  // expected when error is empty
    // Errors are matched with StartsWith, so parse failures need only match up to the reader's own
    // detail.
    std::string error;       // prefix
  } cases[] = {
      {R"({"name":"main.App.Add","args":[1,2]})", "main.App.Add", "[1,2]", ""},
      {R"( { "args" : [ {"a":"}"} ] , "name" : "x\u0041" } )", "xA", R"([ {"a":"}"} ])", ""},
      {R"({"name":"n","extra":{"name":1}})", "n", "", ""},
      {R"({"name":"n","args":null})", "n", "null", ""},
      {R"({"name":"a","name":"b","args":[]})", "", "", R"(malformed call: member "name" appears twice)"},
      {R"({"name":"a","args":[1],"args":[2]})", "", "", R"(malformed call: member "args" appears twice)"},
      {R"({"name":"a","x":1,"x":2})", "", "", R"(malformed call: member "x" appears twice)"},
      {R"({"name":"a","na\u006De":"b"})", "", "", R"(malformed call: member "name" appears twice)"},
      {R"({"name":7})", "", "", R"(malformed call: "name" must be a string)"},
      {R"({"name":null})", "", "", R"(malformed call: "name" must be a string)"},
      {R"({"args":[]})", "", "", R"(malformed call: "name" must be a string)"},
      {R"({"name":"n","args":[1,2)", "", "", "malformed call: the body is not JSON ("},
      {R"({"name":"n"} {})", "", "", "malformed call: the body is not JSON ("},
      {"not json", "", "", "malformed call: the body is not JSON"},
      {"", "", "", "malformed call: the body is not JSON"},
      {R"(["main.App.Add",1,2])", "", "", "malformed call: the body must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto call = decodeCall(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(call) << c.body << ": " << call.error().text();
      EXPECT_EQ(call->name, c.name) << c.body;
      EXPECT_EQ(call->args, c.args) << c.body;
    } else {
      ASSERT_FALSE(call) << c.body;
      EXPECT_THAT(call.error().text(), StartsWith(c.error)) << c.body;
    }
  }
}

TEST(CallRoute, AnswersResultsErrorsAndMalformedBodies) {
  std::vector<std::string> ran;
  // ran records the name joined to its raw args, showing which bodies reached the runner and with
  // what.
  CallRunner run = [&](const std::string& name, std::string_view args) -> Result<std::string> {
    ran.push_back(name + std::string(args));
    if (name == "bad") return fail("boom: \"quoted\"");
    return std::string(R"({"ok":true})");
  };
  CallReply ok = answerCall(R"({"name":"good","args":[1]})", run);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"result":{"ok":true}})");
  // A runner failure still answers 200. Its quotes are escaped inside the error string.
  CallReply err = answerCall(R"({"name":"bad"})", run);
  EXPECT_EQ(err.status, 200);
  EXPECT_EQ(err.body, R"({"error":"boom: \"quoted\""})");
  // A duplicate member is refused with 400 before the runner is called.
  CallReply dup = answerCall(R"({"name":"good","name":"bad"})", run);
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, R"({"error":"malformed call: member \"name\" appears twice"})");
  // "bad" carries no args, so its entry is the name alone.
  EXPECT_EQ(ran, (std::vector<std::string>{"good[1]", "bad"})) << "a refused body runs nothing";
}

Result<int64_t> Add(App&, int64_t a, int64_t b) { return a + b; }

TEST(CallRoute, DispatchesBindingsAndWindowOperations) {
  // The app is built with both arguments null, which is enough to run bindings.
  auto app = NewApp(nullptr, nullptr);
  Bindings b;
  b.add("Add", &Add);
  TestingShell shell;
  WindowOptions o;
  o.name = "main";
  auto window = shell.createWindow(o);
  // The context ties window operations to the testing shell and its "main" window.
  WindowOpContext ctx{shell, window};
  struct Case {
    std::string name, args, result, error;
  } cases[] = {
      {"main.App.Add", "[2,3]", "5", ""},
      {"clipboard.SetText", R"(["x"])", "null", ""},
      {"clipboard.GetText", "[]", R"("x")", ""},
      {"Add", "[1,2]", "", "unknown binding: Add"},
      {"main.App.Nope", "[]", "", "unknown binding: main.App.Nope"},
      {"other.Thing", "[]", "", "unknown binding: other.Thing"},
  };
  for (const auto& c : cases) {
    auto r = dispatchCall(*app, b, ctx, c.name, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // An unknown window operation fails in the table itself, not with "unknown binding".
  EXPECT_FALSE(dispatchCall(*app, b, ctx, "window.Fly", "[]")) << "the table answers unknown operations";
}

TEST(CallRoute, ReadsTheWholeBodyOrFailsWhenTheClientLeft) {
  // 200000 bytes exceeds the 64 KiB read buffer, so the loop takes four chunks, the last partial,
  // and stops on a fifth read returning zero.
  std::string src(200000, 'a');
  size_t off = 0;
  WebRequest req;
  req.body = [&](char* buf, size_t cap) {
    // Once off reaches the end, this returns zero, which ends readWholeBody's loop.
    size_t n = std::min(cap, src.size() - off);
    std::memcpy(buf, src.data() + off, n);
    off += n;
    return n;
  };
  auto all = readWholeBody(req);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, src);
  // The source is already drained here, so the second read gets no bytes and fails only because of
  // the cancelled flag.
  req.cancelled->store(true);
  EXPECT_FALSE(readWholeBody(req));
  // A default WebRequest has no body callback and reads as an empty body.
  WebRequest none;
  EXPECT_EQ(*readWholeBody(none), "");
}

}  // namespace
