// Canvas bindings through the registry against a loopback platform: each binding's request, reply and
// log lines, and how a body is handed through (pass-through bodies keep their order, the member body
// is written again).
#include "work/canvases.h"

#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using CanvasFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {
// These are the expected paths for workspace w1 and canvas c1, which most cases use.
const std::string kW = "/workspaces/w1/canvases";
const std::string kC = kW + "/c1";
// This is the element reply wrapped in the platform's envelope, followed by the data the binding
// should hand back once the envelope is removed.
const Reply kElement = envelope(R"({"id":"e1","element_type":"sticky_note"})");
const std::string kElementOut = R"({"id":"e1","element_type":"sticky_note"})";
}  // namespace

// Each case names the binding, its JSON argument array, the request, the canned reply, the body
// the platform should receive (empty for none), the result the UI gets and the log lines in order.
// Only GetCanvases, GetCanvasDetail and CreateCanvas log before sending, and only GetCanvases adds
// a failure line after the ERROR API error line. A string argument such as "{\"name\":\"B\"}" is
// sent as that string. The void bindings report null whatever the reply data holds, even {}.
TEST_F(CanvasFixture, EveryBindingSendsItsRequestAndHandsBackTheReply) {
  run(std::vector<Case>{
      {"list",
       "GetCanvases",
       R"(["tok","w1"])",
       "GET",
       kW,
       envelope(R"({"canvases":[{"id":"c1"}]})"),
       kW,
       "",
       R"({"canvases":[{"id":"c1"}]})",
       {"API Fetching canvases for workspace w1", "API Got canvases response (26 bytes)"}},
      {"list fails",
       "GetCanvases",
       R"(["tok","w1"])",
       "GET",
       kW,
       apiError(403, "FORBIDDEN", "Not a member"),
       kW,
       "",
       "ERROR: Not a member",
       {"API Fetching canvases for workspace w1", "ERROR API error: [FORBIDDEN] Not a member",
        "ERROR Failed to fetch canvases: Not a member"}},
      {"detail",
       "GetCanvasDetail",
       R"(["tok","w1","c1"])",
       "GET",
       kC,
       envelope(R"({"id":"c1","elements":[]})"),
       kC,
       "",
       R"({"id":"c1","elements":[]})",
       {"API Fetching canvas detail c1"}},
      {"detail fails without a line of its own",
       "GetCanvasDetail",
       R"(["tok","w1","c1"])",
       "GET",
       kC,
       apiError(404, "NOT_FOUND", "Canvas not found"),
       kC,
       "",
       "ERROR: Canvas not found",
       {"API Fetching canvas detail c1", "ERROR API error: [NOT_FOUND] Canvas not found"}},
      {"create keeps key order",
       "CreateCanvas",
       R"(["tok","w1",{"name":"A", "description":""}])",
       "POST",
       kW,
       envelope(R"({"id":"c2"})"),
       kW,
       R"({"name":"A","description":""})",
       R"({"id":"c2"})",
       {"API Creating canvas in workspace w1"}},
      {"update",
       "UpdateCanvas",
       R"(["tok","w1","c1","{\"name\":\"B\"}"])",
       "PUT",
       kC,
       envelope(R"({"id":"c1","name":"B"})"),
       kC,
       R"("{\"name\":\"B\"}")",
       R"({"id":"c1","name":"B"})",
       {}},
      {"delete", "DeleteCanvas", R"(["tok","w1","c1"])", "DELETE", kC, envelope("null"), kC, "", "null", {}},
      {"create element",
       "CreateCanvasElement",
       R"(["tok","w1","c1",{"element_type":"sticky_note","x":10,"y":-2.5,"data":{"text":"hi"}}])",
       "POST",
       kC + "/elements",
       kElement,
       kC + "/elements",
       R"({"element_type":"sticky_note","x":10,"y":-2.5,"data":{"text":"hi"}})",
       kElementOut,
       {}},
      {"update element",
       "UpdateCanvasElement",
       R"(["tok","w1","c1","e1",{"z_index":3}])",
       "PUT",
       kC + "/elements/e1",
       kElement,
       kC + "/elements/e1",
       R"({"z_index":3})",
       kElementOut,
       {}},
      {"update element with null sends null",
       "UpdateCanvasElement",
       R"(["tok","w1","c1","e1",null])",
       "PUT",
       kC + "/elements/e1",
       kElement,
       kC + "/elements/e1",
       "null",
       kElementOut,
       {}},
      {"delete element",
       "DeleteCanvasElement",
       R"(["tok","w1","c1","e1"])",
       "DELETE",
       kC + "/elements/e1",
       envelope("{}"),
       kC + "/elements/e1",
       "",
       "null",
       {}},
      {"delete element refused",
       "DeleteCanvasElement",
       R"(["tok","w1","c1","e1"])",
       "DELETE",
       kC + "/elements/e1",
       apiError(409, "CONFLICT", "Element is locked"),
       kC + "/elements/e1",
       "",
       "ERROR: Element is locked",
       {"ERROR API error: [CONFLICT] Element is locked"}},
      {"members",
       "GetCanvasMembers",
       R"(["tok","w1","c1"])",
       "GET",
       kC + "/members",
       envelope(R"({"members":[{"user_id":"u1","role":"editor"}]})"),
       kC + "/members",
       "",
       R"({"members":[{"user_id":"u1","role":"editor"}]})",
       {}},
      {"add member is written again with keys ascending",
       "AddCanvasMember",
       R"(["tok","w1","c1",{"user_id":"u","role":"editor"}])",
       "POST",
       kC + "/members",
       envelope(R"({"user_id":"u"})"),
       kC + "/members",
       R"({"role":"editor","user_id":"u"})",
       R"({"user_id":"u"})",
       {}},
      {"add member with null sends no body",
       "AddCanvasMember",
       R"(["tok","w1","c1",null])",
       "POST",
       kC + "/members",
       envelope("{}"),
       kC + "/members",
       "",
       "{}",
       {}},
      {"remove member",
       "RemoveCanvasMember",
       R"(["tok","w1","c1","u1"])",
       "DELETE",
       kC + "/members/u1",
       envelope("{}"),
       kC + "/members/u1",
       "",
       "null",
       {}},
  });
}

// Each identifier is escaped as one segment: "w 1" becomes w%201, "c/1" becomes c%2F1 and "../e?x"
// becomes ..%2Fe%3Fx. A slash, a dot pair or a question mark therefore cannot change the route or
// start a query.
TEST_F(CanvasFixture, IdentifiersGoIntoThePathAsOneSegment) {
  run(Case{"slash, space, dots and query",
           "UpdateCanvasElement",
           R"(["tok","w 1","c/1","../e?x",{}])",
           "PUT",
           "/workspaces/w 1/canvases/c/1/elements/../e?x",
           kElement,
           "/workspaces/w%201/canvases/c%2F1/elements/..%2Fe%3Fx",
           "{}",
           kElementOut,
           {}});
}

// A pass-through body loses only its white space; the member body is decoded and written again.
TEST_F(CanvasFixture, BodiesAreHandedThroughExactly) {
  // The label, the binding, the body argument as JSON text and the exact body the platform must
  // receive.
  struct Row {
    std::string label, binding, arg, sent;
  };
  // In the first row the repeated key z, the trailing zero in 1.50, 1E2 and -0 all reach the
  // platform as written. The second row has an escaped quote and a brace inside a string, which
  // must neither end the string nor be stripped. Only the AddCanvasMember rows see their keys
  // sorted.
  const std::vector<Row> rows = {
      {"order, repeats and spellings kept", "UpdateCanvasElement",
       "{ \"z\" : 1.50 ,\n \"a\" : [ 1E2 , -0 ], \"z\": 2 }", R"({"z":1.50,"a":[1E2,-0],"z":2})"},
      {"white space inside strings kept", "UpdateCanvasElement", R"({"data":{"text":"a  b\t\" } "}})",
       R"({"data":{"text":"a  b\t\" } "}})"},
      {"beyond 2^53", "UpdateCanvasElement", R"({"data":{"seq":9007199254740993,"n":123456789012345678901234567890}})",
       R"({"data":{"seq":9007199254740993,"n":123456789012345678901234567890}})"},
      {"string spelling an object", "CreateCanvasElement", R"("{\"x\": 1}")", R"("{\"x\": 1}")"},
      {"member beyond 2^53", "AddCanvasMember", R"({"user_id":"u","n":9007199254740993})",
       R"({"n":9007199254740993,"user_id":"u"})"},
      {"member string spelling an object", "AddCanvasMember", R"("{\"user_id\":\"u\"}")", R"("{\"user_id\":\"u\"}")"},
  };
  // Each row is run as a single case with the element reply, whatever its binding.
  for (const auto& row : rows) {
    bool element = row.binding == "UpdateCanvasElement";
    bool member = row.binding == "AddCanvasMember";
    // UpdateCanvasElement goes to .../elements/e1 with PUT. AddCanvasMember goes to .../members
    // and CreateCanvasElement to .../elements, both with POST.
    std::string path = element ? kC + "/elements/e1" : member ? kC + "/members" : kC + "/elements";
    // Only UpdateCanvasElement takes an element ID, so its argument array has one more string
    // before the body.
    std::string args = element ? R"(["tok","w1","c1","e1",)" : R"(["tok","w1","c1",)";
    run(Case{row.label,
             row.binding,
             args + row.arg + "]",
             element ? "PUT" : "POST",
             path,
             kElement,
             path,
             row.sent,
             kElementOut,
             {}});
  }
}

// Each body holds an unpaired surrogate escape, which the JSON parser rejects, so the binding
// returns ERROR: invalid JSON.
TEST_F(CanvasFixture, MalformedBodyFailsBeforeAnyRequest) {
  struct Row {
    std::string binding, args, logs;
  };
  const std::vector<Row> rows = {
      {"CreateCanvas", R"(["tok","w1",{"t":"\udc00"}])", "API Creating canvas in workspace w1"},
      {"UpdateCanvas", R"(["tok","w1","c1",["\ud800"]])", ""},
      {"CreateCanvasElement", R"(["tok","w1","c1","\udc00"])", ""},
      {"AddCanvasMember", R"(["tok","w1","c1",{"user_id":"\udc00"}])", ""},
  };
  for (const auto& row : rows) {
    // CreateCanvas logs its line before the body is checked, so it alone expects one log line; the
    // others log nothing.
    std::vector<std::string> logs;
    if (!row.logs.empty()) logs.push_back(row.logs);
    run(Case{row.binding, row.binding, row.args, "", "", {}, "", "", "ERROR: invalid JSON", logs, {}, false});
  }
}

// An empty raw value is the null argument.
TEST(CanvasBody, NullIsSentAsNull) {
  auto none = canvasBody(json::Raw{});
  ASSERT_TRUE(none);
  // value_or shows that a body is present and holds the text null, rather than no body at all.
  EXPECT_EQ(none->value_or("<none>"), "null");
  // A lone brace, and two values in one text, both fail the parse, so canvasBody returns an error
  // instead of a body.
  EXPECT_FALSE(canvasBody(json::Raw{"{"}));
  EXPECT_FALSE(canvasBody(json::Raw{"{} {}"}));
}
