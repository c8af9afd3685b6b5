// Messages, threads and reactions through the registry against a loopback platform.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

// What the UI receives for a message that carried only these members.
std::string message(std::string_view id, std::string_view content) {
  // Builds the JSON the UI gets back for a message reply holding only id, channel_id c1 and
  // content. Every other declared member appears with its default ("", false, 0) or null, and
  // undeclared members such as added_later are gone. There is no "user" key, because that member
  // is omitted when empty. Members come in the order recordFields(Message) lists them.
  return R"({"id":")" + std::string(id) + R"(","channel_id":"c1","user_id":"","content":")" + std::string(content) +
         R"(","type":"","created":"","modified":"","edited_at":null,"edited_by":null,"parent_id":null,)"
         R"("is_deleted":false,"encrypted":false,"key_version":0,"reply_count":0,"latest_reply_at":null,)"
         R"("bot_app_id":null,"reactions":null,"files":null,"link_previews":null})";
}

// An error reply in the platform's structured form. The request layer logs it as "API error:
// [code] message", and the binding returns only the message text. It is reused for message and
// reaction routes even though the text names a channel.
const Reply kNotFound = apiError(404, "NOT_FOUND", "Channel not found");
// A 500 with a non-JSON body. The error becomes "request failed with status 500", and, unlike
// kNotFound, no API error line is logged.
const Reply kHtml500{500, "<html>oops</html>", "text/html"};

}  // namespace

// Covers reading pages: undeclared members are dropped, and a missing messages list stays null and
// counts as 0 while count stays the platform's 7. Limit and offset pass through unchecked. The
// decode rows show strictness: "3" and 3.0 are both refused for an integer, and the error names
// the field path (messages, then reply_count) without an array index. A limit sent by the UI as a
// string fails in argument decoding, so that row expects no request and no log lines.
TEST_F(ChatFixture, GetMessagesAndThreads) {
  // Each row names the binding, its JSON arguments, the expected method and path, and the reply
  // the loopback gives. It then gives the expected request target with its query, the request
  // body, the text the UI receives (errors prefixed "ERROR:") and the log lines in order.
  run(std::vector<Case>{
      {"a page", "GetMessages", R"(["tok","c1",50,0])", "GET", "/channels/c1/messages/",
       envelope(R"({"messages":[{"id":"m1","channel_id":"c1","content":"hi","added_later":{"x":1}}],"count":1})"),
       "/channels/c1/messages/?limit=50&offset=0", "", R"({"messages":[)" + message("m1", "hi") + R"(],"count":1})",
       {"API Fetching messages for channel c1 (limit=50, offset=0)", "API Got 1 message(s)"}},
      {"page without messages", "GetMessages", R"(["tok","c1",-1,9223372036854775807])", "GET",
       "/channels/c1/messages/", envelope(R"({"count":7})"),
       "/channels/c1/messages/?limit=-1&offset=9223372036854775807", "", R"({"messages":null,"count":7})",
       {"API Fetching messages for channel c1 (limit=-1, offset=9223372036854775807)", "API Got 0 message(s)"}},
      {"api error", "GetMessages", R"(["tok","c1",50,0])", "GET", "/channels/c1/messages/", kNotFound,
       "/channels/c1/messages/?limit=50&offset=0", "", "ERROR: Channel not found",
       {"API Fetching messages for channel c1 (limit=50, offset=0)", "ERROR API error: [NOT_FOUND] Channel not found",
        "ERROR Failed to fetch messages: Channel not found"}},
      {"integer given as a string", "GetMessages", R"(["tok","c1",50,0])", "GET", "/channels/c1/messages/",
       envelope(R"({"messages":[{"id":"m1","reply_count":"3"}],"count":1})"),
       "/channels/c1/messages/?limit=50&offset=0", "",
       R"(ERROR: field "messages": field "reply_count": cannot decode string into integer)",
       {"API Fetching messages for channel c1 (limit=50, offset=0)",
        R"(ERROR Failed to parse messages: field "messages": field "reply_count": cannot decode string into integer)"}},
      {"integer given as 3.0", "GetMessages", R"(["tok","c1",50,0])", "GET", "/channels/c1/messages/",
       envelope(R"({"messages":[{"id":"m1","reply_count":3.0}],"count":1})"),
       "/channels/c1/messages/?limit=50&offset=0", "",
       R"(ERROR: field "messages": field "reply_count": cannot decode number 3.0 into an integer)",
       {"API Fetching messages for channel c1 (limit=50, offset=0)",
        R"(ERROR Failed to parse messages: field "messages": field "reply_count": cannot decode number 3.0 into an integer)"}},
      {"limit given as a string by the UI", "GetMessages", R"(["tok","c1","50",0])", "", "", {}, "", "",
       "ERROR: GetMessages: argument 3: expected integer (cannot decode string into integer)", {}, {}, false},
      {"thread", "GetThreadMessages", R"(["tok","r1",20,5])", "GET", "/messages/r1/thread",
       envelope(R"({"messages":[{"id":"a","channel_id":"c1","content":"x"},{"id":"b","channel_id":"c1","content":"y"}],"count":2})"),
       "/messages/r1/thread?limit=20&offset=5", "",
       R"({"messages":[)" + message("a", "x") + "," + message("b", "y") + R"(],"count":2})",
       {"API Fetching thread for message r1 (limit=20, offset=5)", "API Got 2 thread reply(ies)"}},
      {"thread fails", "GetThreadMessages", R"(["tok","r1",20,5])", "GET", "/messages/r1/thread", kHtml500,
       "/messages/r1/thread?limit=20&offset=5", "", "ERROR: request failed with status 500",
       {"API Fetching thread for message r1 (limit=20, offset=5)",
        "ERROR Failed to fetch thread: request failed with status 500"}},
      {"thread with a text given a number", "GetThreadMessages", R"(["tok","r1",20,5])", "GET", "/messages/r1/thread",
       envelope(R"({"messages":[{"content":5}]})"), "/messages/r1/thread?limit=20&offset=5", "",
       R"(ERROR: field "messages": field "content": cannot decode number into string)",
       {"API Fetching thread for message r1 (limit=20, offset=5)",
        R"(ERROR Failed to parse thread messages: field "messages": field "content": cannot decode number into string)"}},
  });
}

// Rows differ only in the metadata string. The expected body shows the merge: an object's members
// are added, its "content" replaces the argument, and nested values are copied whole. An array or
// malformed JSON adds nothing. Every success row still expects message("m9","hello"), because the
// result comes from the reply, not from what was sent. The last row decodes a reply whose id is a
// number; SendMessage returns that error without logFailure, so only one log line appears.
TEST_F(ChatFixture, SendMessageMergesMetadata) {
  // One reply shared by all success rows; its id m9 reappears in the second log line.
  const Reply sent = envelope(R"({"id":"m9","channel_id":"c1","content":"hello"})");
  // Both lines are expected for each success, in this order, the second carrying the reply's id.
  const std::vector<std::string> ok = {"API Sending message to channel c1", "API Message sent (id=m9)"};
  run(std::vector<Case>{
      {"no metadata", "SendMessage", R"(["tok","c1","hello",""])", "POST", "/channels/c1/messages/", sent,
       "/channels/c1/messages/", R"({"content":"hello"})", message("m9", "hello"), ok},
      {"pending files", "SendMessage", R"(["tok","c1","hello","{\"pending_file_count\":2}"])", "POST",
       "/channels/c1/messages/", sent, "/channels/c1/messages/", R"({"content":"hello","pending_file_count":2})",
       message("m9", "hello"), ok},
      {"metadata content wins, nested values whole", "SendMessage",
       R"(["tok","c1","hello","{\"z\":{\"b\":[1,{\"c\":null}],\"a\":true},\"content\":\"override\"}"])", "POST",
       "/channels/c1/messages/", sent, "/channels/c1/messages/",
       R"({"content":"override","z":{"a":true,"b":[1,{"c":null}]}})", message("m9", "hello"), ok},
      {"array metadata ignored", "SendMessage", R"(["tok","c1","hello","[1,2]"])", "POST", "/channels/c1/messages/",
       sent, "/channels/c1/messages/", R"({"content":"hello"})", message("m9", "hello"), ok},
      {"malformed metadata ignored", "SendMessage", R"(["tok","c1","hello","{\"a\":"])", "POST",
       "/channels/c1/messages/", sent, "/channels/c1/messages/", R"({"content":"hello"})", message("m9", "hello"), ok},
      {"request fails", "SendMessage", R"(["tok","c1","hello",""])", "POST", "/channels/c1/messages/", kHtml500,
       "/channels/c1/messages/", R"({"content":"hello"})", "ERROR: request failed with status 500",
       {"API Sending message to channel c1", "ERROR Failed to send message: request failed with status 500"}},
      {"undecodable reply, no line", "SendMessage", R"(["tok","c1","hello",""])", "POST", "/channels/c1/messages/",
       envelope(R"({"id":5})"), "/channels/c1/messages/", R"({"content":"hello"})",
       R"(ERROR: field "id": cannot decode number into string)", {"API Sending message to channel c1"}},
  });
}

// The empty-parent row shows that parent_id is sent as "" rather than left out. The encrypted edit
// passes the content through untouched and sends key_version 3. A 403 with a bare {"error": ...}
// body yields that text as the error, with no API error line, unlike kNotFound. A delete answered
// with an empty 204 gives the UI null.
TEST_F(ChatFixture, ThreadRepliesEditsAndDeletes) {
  run(std::vector<Case>{
      {"reply with empty parent", "SendThreadReply", R"(["tok","c1","x",""])", "POST", "/channels/c1/messages/",
       envelope(R"({"id":"m2","channel_id":"c1","content":"x"})"), "/channels/c1/messages/",
       R"({"content":"x","parent_id":""})", message("m2", "x"),
       {"API Sending thread reply to channel c1 (parent=)", "API Thread reply sent (id=m2)"}},
      {"reply fails", "SendThreadReply", R"(["tok","c1","x","p1"])", "POST", "/channels/c1/messages/", kNotFound,
       "/channels/c1/messages/", R"({"content":"x","parent_id":"p1"})", "ERROR: Channel not found",
       {"API Sending thread reply to channel c1 (parent=p1)", "ERROR API error: [NOT_FOUND] Channel not found",
        "ERROR Failed to send thread reply: Channel not found"}},
      {"plain edit", "EditMessage", R"(["tok","m1","new",false,0])", "PUT", "/messages/m1/",
       envelope(R"({"id":"m1","channel_id":"c1","content":"new"})"), "/messages/m1/",
       R"({"content":"new","encrypted":false,"key_version":0})", message("m1", "new"),
       {"API Editing message m1", "API Message edited (id=m1)"}},
      {"encrypted edit", "EditMessage", R"(["tok","m1","Y2lwaGVy",true,3])", "PUT", "/messages/m1/",
       envelope(R"({"id":"m1","channel_id":"c1","content":"Y2lwaGVy"})"), "/messages/m1/",
       R"({"content":"Y2lwaGVy","encrypted":true,"key_version":3})", message("m1", "Y2lwaGVy"),
       {"API Editing message m1", "API Message edited (id=m1)"}},
      {"edit fails", "EditMessage", R"(["tok","m1","new",false,0])", "PUT", "/messages/m1/", Reply{403, R"({"error":"not yours"})"},
       "/messages/m1/", R"({"content":"new","encrypted":false,"key_version":0})", "ERROR: not yours",
       {"API Editing message m1", "ERROR Failed to edit message: not yours"}},
      {"delete", "DeleteMessage", R"(["tok","m1"])", "DELETE", "/messages/m1/", Reply{204, ""}, "/messages/m1/", "",
       "null", {"API Deleting message m1", "API Message deleted (id=m1)"}},
      {"delete fails", "DeleteMessage", R"(["tok","m1"])", "DELETE", "/messages/m1/", kNotFound, "/messages/m1/", "",
       "ERROR: Channel not found",
       {"API Deleting message m1", "ERROR API error: [NOT_FOUND] Channel not found",
        "ERROR Failed to delete message: Channel not found"}},
  });
}

// The add row's reply has spaces after commas, and the expected result keeps them along with the
// undeclared added_later, since AddReaction hands back the raw data. A plain-text 200 fails as
// invalid JSON at offset 0 and logs only the first line. The remove row expects the request target
// percent-encoded, while the loopback path holds the emoji itself; an empty 200 gives null.
TEST_F(ChatFixture, Reactions) {
  run(std::vector<Case>{
      {"add keeps members no record declares", "AddReaction", R"(["tok","m1","👍"])", "POST", "/messages/m1/reactions",
       envelope(R"({"id":"r1", "emoji":"👍","added_later":[1, 2]})"), "/messages/m1/reactions", R"({"emoji":"👍"})",
       R"({"id":"r1", "emoji":"👍","added_later":[1, 2]})",
       {"API Adding reaction 👍 to message m1", "API Reaction added to message m1"}},
      {"add fails", "AddReaction", R"(["tok","m1","x"])", "POST", "/messages/m1/reactions", kHtml500,
       "/messages/m1/reactions", R"({"emoji":"x"})", "ERROR: request failed with status 500",
       {"API Adding reaction x to message m1", "ERROR Failed to add reaction: request failed with status 500"}},
      {"add with a reply that is not JSON", "AddReaction", R"(["tok","m1","x"])", "POST", "/messages/m1/reactions",
       Reply{200, "ok", "text/plain"}, "/messages/m1/reactions", R"({"emoji":"x"})",
       "ERROR: invalid JSON at offset 0: unexpected character", {"API Adding reaction x to message m1"}},
      {"remove by emoji, percent-encoded", "RemoveReaction", R"(["tok","m1","👍"])", "DELETE",
       "/messages/m1/reactions/👍/", Reply{200, ""}, "/messages/m1/reactions/%F0%9F%91%8D/", "", "null",
       {"API Removing reaction 👍 from message m1", "API Reaction removed from message m1"}},
      {"remove fails", "RemoveReaction", R"(["tok","m1","x"])", "DELETE", "/messages/m1/reactions/x/", kNotFound,
       "/messages/m1/reactions/x/", "", "ERROR: Channel not found",
       {"API Removing reaction x from message m1", "ERROR API error: [NOT_FOUND] Channel not found",
        "ERROR Failed to remove reaction: Channel not found"}},
  });
}
