// Chat records and result kinds: what a reply becomes for the UI, and the replies that must fail.
#include "chat/records.h"

#include "api/testing/api_fixture.h"
#include "chat/results.h"

using namespace zv;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

const std::string kFullMessage =
    R"({"id":"m1","channel_id":"c1","user_id":"u1","content":"hi","type":"text","created":"2024-05-01T10:00:00.123Z",)"
    R"("modified":"2024-05-01T10:00:00Z","edited_at":"2024-05-02","edited_by":"u2","parent_id":"r1","is_deleted":true,)"
    R"("encrypted":true,"key_version":2,"reply_count":-3,"latest_reply_at":"2024-05-03","bot_app_id":"b1",)"
    R"("user":{"id":"u1","email":"a@x","display_name":"Ann","full_name":"Ann A","avatar_url":"av","status":"on",)"
    R"("custom_status":"cs","timezone":"UTC","locale":"en","email_verified":true},)"
    R"("reactions":[{"id":"r1","message_id":"m1","user_id":"u2","emoji":"🎉","created":"t"}],)"
    R"("files":[{"id":"f1","workspace_id":"w1","channel_id":"c1","message_id":"m1","user_id":"u1","file_name":"a.png",)"
    R"("file_size":9007199254740993,"file_type":"image","mime_type":"image/png","storage_path":"s","url":"u",)"
    R"("thumbnail_url":"t","width":640,"height":480,"created":"c"}],)"
    R"("link_previews":[{"id":"l1","url":"https://x","title":"X","description":"d","image_url":"i","site_name":"s",)"
    R"("fetch_status":"ok"}]})";

const std::string kEmptyMessage =
    R"({"id":"","channel_id":"","user_id":"","content":"","type":"","created":"","modified":"","edited_at":null,)"
    R"("edited_by":null,"parent_id":null,"is_deleted":false,"encrypted":false,"key_version":0,"reply_count":0,)"
    R"("latest_reply_at":null,"bot_app_id":null,"reactions":null,"files":null,"link_previews":null})";

}  // namespace

// Replies of GetMessages, and exactly what the UI receives.
TEST_F(ChatFixture, MessageRecordsAsTheUIReceivesThem) {
  struct Case {
    std::string label;
    std::string reply;  // the envelope's data
    std::string want;   // result JSON or "ERROR: ..."
  } cases[] = {
      {"every member, written again in table order", R"({"count":1,"messages":[)" + kFullMessage + "]}",
       R"({"messages":[)" + kFullMessage + R"(],"count":1})"},
      {"members in another order and undeclared ones",
       R"({"messages":[{"later":{"a":1},"link_previews":[],"id":"m1","files":[],"reactions":[],"user":null}],"count":1})",
       R"({"messages":[{"id":"m1","channel_id":"","user_id":"","content":"","type":"","created":"","modified":"",)"
       R"("edited_at":null,"edited_by":null,"parent_id":null,"is_deleted":false,"encrypted":false,"key_version":0,)"
       R"("reply_count":0,"latest_reply_at":null,"bot_app_id":null,"reactions":[],"files":[],"link_previews":[]}],)"
       R"("count":1})"},
      {"nulls everywhere",
       R"({"messages":[{"id":null,"edited_at":null,"reactions":null,"key_version":null}],"count":null})",
       R"({"messages":[)" + kEmptyMessage + R"(],"count":0})"},
      {"the whole data null", "null", R"({"messages":null,"count":0})"},
      {"integer as a string", R"({"messages":[{"reply_count":"3"}]})",
       R"(ERROR: field "messages": field "reply_count": cannot decode string into integer)"},
      {"integer as 3.0", R"({"messages":[{"key_version":3.0}]})",
       R"(ERROR: field "messages": field "key_version": cannot decode number 3.0 into an integer)"},
      {"integer with an exponent", R"({"count":3e0})",
       R"(ERROR: field "count": cannot decode number 3e0 into an integer)"},
      {"text given a number", R"({"messages":[{"created":1714557600}]})",
       R"(ERROR: field "messages": field "created": cannot decode number into string)"},
      {"nullable text given a boolean", R"({"messages":[{"edited_at":false}]})",
       R"(ERROR: field "messages": field "edited_at": cannot decode boolean into string)"},
      {"flag given a string", R"({"messages":[{"encrypted":"false"}]})",
       R"(ERROR: field "messages": field "encrypted": cannot decode string into boolean)"},
      {"nested record given an array", R"({"messages":[{"user":[]}]})",
       R"(ERROR: field "messages": field "user": cannot decode array into object)"},
      {"list given an object", R"({"messages":[{"files":{}}]})",
       R"(ERROR: field "messages": field "files": cannot decode object into array)"},
      {"deep member of a nested record", R"({"messages":[{"files":[{"width":"640"}]}]})",
       R"(ERROR: field "messages": field "files": field "width": cannot decode string into integer)"},
      {"not an object", R"(["m1"])", "ERROR: cannot decode array into object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.on("GET", "/api/v1/channels/c1/messages/", c.reply == "null" ? Reply{200, "null"} : envelope(c.reply));
    EXPECT_EQ(call("GetMessages", R"(["tok","c1",50,0])"), c.want);
  }
}

TEST(ChatRecords, ChannelLeavesOutEmptyWorkspaceMembers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"id":"c1","workspace_id":"","workspace":"","topic":""})",
       R"({"id":"c1","name":"","slug":"","description":"","topic":"","type":"","is_default":false,"is_archived":false,"resources_enabled":false,"is_meeting":false,"member_count":0,"created_by":""})"},
      {R"({"id":"c1","workspace_id":"w1","workspace":"acme","is_meeting":true})",
       R"({"id":"c1","workspace_id":"w1","workspace":"acme","name":"","slug":"","description":"","topic":"","type":"","is_default":false,"is_archived":false,"resources_enabled":false,"is_meeting":true,"member_count":0,"created_by":""})"},
  };
  for (const auto& c : cases) {
    auto ch = json::decodeText<Channel>(c.in);
    ASSERT_TRUE(ch) << ch.error().text();
    EXPECT_EQ(json::encodeText(*ch), c.want);
  }
}

TEST(ChatRecords, SearchRecords) {
  struct Case {
    std::string label;
    std::function<std::string(std::string_view)> roundTrip;
    std::string in;
    std::string want;
  } cases[] = {
      {"quick search keeps member objects as generic values",
       [](std::string_view s) {
         auto r = json::decodeText<QuickSearchResponse>(s);
         return r ? json::encodeText(*r) : "ERROR: " + r.error().text();
       },
       R"({"results":[{"type":"dm","id":"d1","name":"Ann","icon":null,"members":[{"z":1,"a":{"b":[true]}},null],"x":1},{"type":"channel"}]})",
       R"({"results":[{"type":"dm","id":"d1","name":"Ann","icon":null,"avatar_url":null,"status":null,"subtitle":null,"members":[{"a":{"b":[true]},"z":1},null]},)"
       R"({"type":"channel","id":"","name":"","icon":null,"avatar_url":null,"status":null,"subtitle":null,"members":null}]})"},
      {"quick search member that is not an object",
       [](std::string_view s) {
         auto r = json::decodeText<QuickSearchResponse>(s);
         return r ? json::encodeText(*r) : "ERROR: " + r.error().text();
       },
       R"({"results":[{"members":["u1"]}]})",
       R"(ERROR: field "results": field "members": cannot decode string into object)"},
      {"channel search: absent channel is written empty",
       [](std::string_view s) {
         auto r = json::decodeText<SearchChannelsResponse>(s);
         return r ? json::encodeText(*r) : "ERROR: " + r.error().text();
       },
       R"({"results":[{"rank":0.5}]})",
       R"({"results":[{"channel":{"id":"","name":"","slug":"","description":"","topic":"","type":"","is_default":false,"is_archived":false,"resources_enabled":false,"is_meeting":false,"member_count":0,"created_by":""},"rank":0.5}]})"},
      {"message search",
       [](std::string_view s) {
         auto r = json::decodeText<SearchMessagesResponse>(s);
         return r ? json::encodeText(*r) : "ERROR: " + r.error().text();
       },
       R"({"results":[{"message":{"id":"m1","channel_id":"c1","user_id":"","content":"hi"},"highlight":"<b>hi</b>","rank":2}],"total":1,"limit":20,"offset":0})",
       R"({"results":[{"message":{"id":"m1","channel_id":"c1","user_id":"","content":"hi","type":"","created":"","modified":"","edited_at":null,"edited_by":null,"parent_id":null,"is_deleted":false,"encrypted":false,"key_version":0,"reply_count":0,"latest_reply_at":null,"bot_app_id":null,"reactions":null,"files":null,"link_previews":null},"highlight":"<b>hi</b>","rank":2}],"total":1,"limit":20,"offset":0})"},
      {"user search with a fractional total",
       [](std::string_view s) {
         auto r = json::decodeText<SearchWorkspaceUsersResponse>(s);
         return r ? json::encodeText(*r) : "ERROR: " + r.error().text();
       },
       R"({"results":[],"total":1.5})", R"(ERROR: field "total": cannot decode number 1.5 into an integer)"},
      {"user search",
       [](std::string_view s) {
         auto r = json::decodeText<SearchWorkspaceUsersResponse>(s);
         return r ? json::encodeText(*r) : "ERROR: " + r.error().text();
       },
       R"({"results":[{"user":{"id":"u1"},"rank":1e-3}]})",
       R"({"results":[{"user":{"id":"u1","email":"","display_name":"","full_name":"","avatar_url":"","status":"","custom_status":"","timezone":"","locale":"","email_verified":false},"rank":0.001}],"total":0,"limit":0,"offset":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.in), c.want) << c.label;
}

TEST(ChatResults, RawAndListKinds) {
  struct Case {
    std::string label;
    std::function<Result<std::string>(std::string_view)> kind;
    std::string data;
    std::string want;
  };
  auto raw = [](std::string_view d) -> Result<std::string> {
    auto r = chat::rawResult(d);
    if (!r) return std::unexpected(r.error());
    return json::encodeText(*r);
  };
  auto rawList = [](std::string_view d) -> Result<std::string> {
    auto r = chat::rawListResult(d);
    if (!r) return std::unexpected(r.error());
    return json::encodeText(*r);
  };
  auto wrapped = [](std::string_view d) -> Result<std::string> {
    auto r = chat::unwrapList<json::Raw>(d, "invites");
    if (!r) return std::unexpected(r.error());
    return json::encodeText(*r);
  };
  auto object = [](std::string_view d) -> Result<std::string> {
    auto r = chat::objectResult(d);
    if (!r) return std::unexpected(r.error());
    return json::dump(*r);
  };
  std::vector<Case> cases = {
      {"raw keeps the bytes", raw, R"( {"b":1, "a":[1.0, 2]} )", R"({"b":1, "a":[1.0, 2]})"},
      {"raw of nothing is null", raw, "", "null"},
      {"raw of null", raw, "null", "null"},
      {"raw of a bare text", raw, R"("ok")", R"("ok")"},
      {"raw that is not JSON", raw, "<html>", "ERROR: invalid JSON at offset 0: unexpected character"},
      {"raw with trailing bytes", raw, "{} x", "ERROR: invalid JSON at offset 3: unexpected data after the value"},
      {"raw list keeps each element", rawList, R"([ {"x":1} , 2, null, "s" ])", R"([{"x":1},2,null,"s"])"},
      {"raw list of null", rawList, "null", "null"},
      {"raw list of an object", rawList, R"({"a":[]})", "ERROR: cannot decode object into array"},
      {"raw list of nothing", rawList, "", "ERROR: cannot decode end of input into array"},
      {"wrapper", wrapped, R"({"invites":[{"code":"abc"}],"total":1})", R"([{"code":"abc"}])"},
      {"wrapper member null", wrapped, R"({"invites":null})", "null"},
      {"wrapper data null", wrapped, "null", "null"},
      {"wrapper empty", wrapped, R"({"invites":[]})", "[]"},
      {"wrapper member not a list", wrapped, R"({"invites":{}})",
       R"(ERROR: field "invites": cannot decode object into array)"},
      {"wrapper as a bare array", wrapped, R"([{"code":"abc"}])", "ERROR: cannot decode array into object"},
      {"object", object, R"({"z":1,"a":{"n":null}})", R"({"a":{"n":null},"z":1})"},
      {"object of an array", object, "[1]", "ERROR: cannot decode array into object"},
      {"object of an HTML page", object, "<html>", "ERROR: cannot decode invalid JSON into object"},
  };
  for (const auto& c : cases) {
    auto r = c.kind(c.data);
    EXPECT_EQ(r ? *r : "ERROR: " + r.error().text(), c.want) << c.label;
  }
}
