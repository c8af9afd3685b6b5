// Search bindings through the registry against a loopback platform: the address each builds (escaping of
// the search text and of identifiers), the decoded result, and the errors; none of them logs a line.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using SearchFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

// Expected encoding of a user decoded from an object with no user fields: every string empty and
// email_verified false. This is the form a search result holding only a rank produces.
const std::string kEmptyUser =
    R"({"id":"","email":"","display_name":"","full_name":"","avatar_url":"","status":"","custom_status":"",)"
    R"("timezone":"","locale":"","email_verified":false})";

// Same layout with id and display_name filled in. The values are spliced unescaped, so they must
// be plain text. Fields appear in this fixed order whatever order the reply used.
std::string user(std::string_view id, std::string_view name) {
  return R"({"id":")" + std::string(id) + R"(","email":"","display_name":")" + std::string(name) +
         R"(","full_name":"","avatar_url":"","status":"","custom_status":"","timezone":"","locale":"",)"
         R"("email_verified":false})";
}

// Expected encoding of a message with the given id and content, channel c1 and every other field
// at its empty value. Nullable fields are written as null, and unknown reply fields such as
// "extra" do not appear.
std::string message(std::string_view id, std::string_view content) {
  return R"({"id":")" + std::string(id) + R"(","channel_id":"c1","user_id":"","content":")" + std::string(content) +
         R"(","type":"","created":"","modified":"","edited_at":null,"edited_by":null,"parent_id":null,)"
         R"("is_deleted":false,"encrypted":false,"key_version":0,"reply_count":0,"latest_reply_at":null,)"
         R"("bot_app_id":null,"reactions":null,"files":null,"link_previews":null})";
}

// Expected encoding of a channel from a result that holds only a rank; workspace_id does not
// appear in the encoded channel even when the reply sends it.
const std::string kEmptyChannel =
    R"({"id":"","name":"","slug":"","description":"","topic":"","type":"","is_default":false,"is_archived":false,)"
    R"("resources_enabled":false,"is_meeting":false,"member_count":0,"created_by":""})";

// Platform error replies: the request layer logs "ERROR API error: [CODE] message" and the call
// fails with the message text alone.
const Reply kForbidden = apiError(403, "FORBIDDEN", "You are not a member of this workspace");
const Reply kBadLimit = apiError(400, "VALIDATION_ERROR", "limit must be between 1 and 100");

}  // namespace

// Covers the address QuickSearch builds and how its reply is re-encoded. The unknown "later" field
// is dropped, absent fields such as avatar_url come out as null, and member keys are written in a
// fixed order (is_bot before user_id) whatever the reply order.
TEST_F(SearchFixture, QuickSearch) {
  // Cases: limit comes before q; an empty query sends no q; two spaces go out as q=++; a workspace
  // ID with a slash, dots and a question mark is escaped into one segment; a 403 is passed on as
  // its message; and a limit sent as the string "15" is refused by argument decoding, with nothing
  // sent and no log line.
  run(std::vector<Case>{
      {"with a query, q comes last",
       "QuickSearch",
       R"(["tok","w1","gen",15])",
       "GET",
       "/workspaces/w1/search/quick",
       envelope(R"({"results":[{"type":"channel","id":"c1","name":"general","icon":"#","later":1},)"
                R"({"type":"dm","id":"d1","name":"Bob","members":[{"user_id":"u2","is_bot":false}]}]})"),
       "/workspaces/w1/search/quick?limit=15&q=gen",
       "",
       R"({"results":[{"type":"channel","id":"c1","name":"general","icon":"#","avatar_url":null,"status":null,)"
       R"("subtitle":null,"members":null},{"type":"dm","id":"d1","name":"Bob","icon":null,"avatar_url":null,)"
       R"("status":null,"subtitle":null,"members":[{"is_bot":false,"user_id":"u2"}]}]})",
       {}},
      {"empty query sends no q",
       "QuickSearch",
       R"(["tok","w1","",15])",
       "GET",
       "/workspaces/w1/search/quick",
       envelope(R"({"results":[]})"),
       "/workspaces/w1/search/quick?limit=15",
       "",
       R"({"results":[]})",
       {}},
      {"only spaces is a query",
       "QuickSearch",
       R"(["tok","w1","  ",15])",
       "GET",
       "/workspaces/w1/search/quick",
       envelope(R"({})"),
       "/workspaces/w1/search/quick?limit=15&q=++",
       "",
       R"({"results":null})",
       {}},
      {"workspace id is one path segment",
       "QuickSearch",
       R"(["tok","a/../b?x","q",5])",
       "GET",
       "/workspaces/a/../b?x/search/quick",
       envelope(R"({"results":null})"),
       "/workspaces/a%2F..%2Fb%3Fx/search/quick?limit=5&q=q",
       "",
       R"({"results":null})",
       {}},
      {"platform refuses",
       "QuickSearch",
       R"(["tok","w1","x",15])",
       "GET",
       "/workspaces/w1/search/quick",
       kForbidden,
       "/workspaces/w1/search/quick?limit=15&q=x",
       "",
       "ERROR: You are not a member of this workspace",
       {"ERROR API error: [FORBIDDEN] You are not a member of this workspace"}},
      {"limit given as text by the UI",
       "QuickSearch",
       R"(["tok","w1","x","15"])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: QuickSearch: argument 4: expected integer (cannot decode string into integer)",
       {},
       {},
       false},
  });
}

// Covers the message search address, including when channel_id is added, and decoding of the paged
// reply. Missing numbers there become 0, and a result missing its message gets an all-empty one.
TEST_F(SearchFixture, SearchMessages) {
  // Cases: a null channel with the query escaped as "a%26b+c"; channel c1 on the second page of 20
  // (offset 20, total 21); an empty channel ID left out; a channel ID whose & = # are escaped so
  // it cannot add an offset; a result holding only a rank; total sent as "3", failing with the
  // field name; limit 1000 sent as given and refused by the platform; and a number where the
  // channel ID belongs, refused before sending.
  run(std::vector<Case>{
      {"ampersand and space escaped; workspace-wide with null",
       "SearchMessages",
       R"(["tok","w1","a&b c",null,20,0])",
       "GET",
       "/workspaces/w1/search/messages",
       envelope(R"({"results":[{"message":{"id":"m1","channel_id":"c1","content":"a&b c","extra":true},)"
                R"("highlight":"<mark>a&amp;b</mark> c","rank":0.75}],"total":41,"limit":20,"offset":0})"),
       "/workspaces/w1/search/messages?q=a%26b+c&limit=20&offset=0",
       "",
       R"({"results":[{"message":)" + message("m1", "a&b c") +
           R"(,"highlight":"<mark>a&amp;b</mark> c","rank":0.75}],"total":41,"limit":20,"offset":0})",
       {}},
      {"within one channel, second page",
       "SearchMessages",
       R"(["tok","w1","deploy","c1",20,20])",
       "GET",
       "/workspaces/w1/search/messages",
       envelope(R"({"results":[],"total":21,"limit":20,"offset":20})"),
       "/workspaces/w1/search/messages?q=deploy&limit=20&offset=20&channel_id=c1",
       "",
       R"({"results":[],"total":21,"limit":20,"offset":20})",
       {}},
      {"empty channel id is left out",
       "SearchMessages",
       R"(["tok","w1","deploy","",20,0])",
       "GET",
       "/workspaces/w1/search/messages",
       envelope(R"({"results":null})"),
       "/workspaces/w1/search/messages?q=deploy&limit=20&offset=0",
       "",
       R"({"results":null,"total":0,"limit":0,"offset":0})",
       {}},
      {"a channel id cannot add parameters",
       "SearchMessages",
       R"(["tok","w1","x","c1&offset=9#",20,0])",
       "GET",
       "/workspaces/w1/search/messages",
       envelope(R"({"results":[]})"),
       "/workspaces/w1/search/messages?q=x&limit=20&offset=0&channel_id=c1%26offset%3D9%23",
       "",
       R"({"results":[],"total":0,"limit":0,"offset":0})",
       {}},
      {"a result without its message",
       "SearchMessages",
       R"(["tok","w1","x",null,20,0])",
       "GET",
       "/workspaces/w1/search/messages",
       envelope(R"({"results":[{"rank":1}],"total":1})"),
       "/workspaces/w1/search/messages?q=x&limit=20&offset=0",
       "",
       R"({"results":[{"message":{"id":"","channel_id":"","user_id":"","content":"","type":"","created":"",)"
       R"("modified":"","edited_at":null,"edited_by":null,"parent_id":null,"is_deleted":false,"encrypted":false,)"
       R"("key_version":0,"reply_count":0,"latest_reply_at":null,"bot_app_id":null,"reactions":null,"files":null,)"
       R"("link_previews":null},"highlight":"","rank":1}],"total":1,"limit":0,"offset":0})",
       {}},
      {"total given as text fails the decode",
       "SearchMessages",
       R"(["tok","w1","x",null,20,0])",
       "GET",
       "/workspaces/w1/search/messages",
       envelope(R"({"results":[],"total":"3"})"),
       "/workspaces/w1/search/messages?q=x&limit=20&offset=0",
       "",
       R"(ERROR: field "total": cannot decode string into integer)",
       {}},
      {"limit refused by the platform",
       "SearchMessages",
       R"(["tok","w1","x",null,1000,0])",
       "GET",
       "/workspaces/w1/search/messages",
       kBadLimit,
       "/workspaces/w1/search/messages?q=x&limit=1000&offset=0",
       "",
       "ERROR: limit must be between 1 and 100",
       {"ERROR API error: [VALIDATION_ERROR] limit must be between 1 and 100"}},
      {"channel id of the wrong type",
       "SearchMessages",
       R"(["tok","w1","x",5,20,0])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: SearchMessages: argument 4: expected string or null (cannot decode number into string)",
       {},
       {},
       false},
  });
}

// Covers channel, workspace member and platform-wide user searches: escaping of non-ASCII and
// reserved characters, paging values, errors that name the nested fields, and the wrapper rules of
// SearchUsers.
TEST_F(SearchFixture, SearchChannelsUsersAndPeople) {
  // Cases: "café ü" as upper-case UTF-8 escapes with + for the space; + = / ? # % escaped while ~
  // - _ . stay as they are; an empty reply object giving results null; members on the third page
  // of 20 (offset 40), where a rank-only result gets kEmptyUser and the unknown role is dropped; a
  // rank sent as text, failing under results then rank; the users list of a wrapper; a missing
  // users member giving null; and a bare array failing.
  run(std::vector<Case>{
      {"non-ASCII text as upper-case UTF-8 escapes",
       "SearchChannels",
       R"(["tok","w1","café ü",10])",
       "GET",
       "/workspaces/w1/search/channels",
       envelope(R"({"results":[{"channel":{"id":"c1","name":"café","workspace_id":""},"rank":1.5},{"rank":0}]})"),
       "/workspaces/w1/search/channels?q=caf%C3%A9+%C3%BC&limit=10",
       "",
       R"({"results":[{"channel":{"id":"c1","name":"café","slug":"","description":"","topic":"","type":"",)"
       R"("is_default":false,"is_archived":false,"resources_enabled":false,"is_meeting":false,"member_count":0,)"
       R"("created_by":""},"rank":1.5},{"channel":)" +
           kEmptyChannel + R"(,"rank":0}]})",
       {}},
      {"reserved characters of a query",
       "SearchChannels",
       R"(["tok","w1","a+b=c/d?e#f%~-_.",10])",
       "GET",
       "/workspaces/w1/search/channels",
       envelope(R"({})"),
       "/workspaces/w1/search/channels?q=a%2Bb%3Dc%2Fd%3Fe%23f%25~-_.&limit=10",
       "",
       R"({"results":null})",
       {}},
      {"workspace members, paged",
       "SearchWorkspaceUsers",
       R"(["tok","w1","bo b",20,40])",
       "GET",
       "/workspaces/w1/search/users",
       envelope(R"({"results":[{"user":{"id":"u2","display_name":"Bob","role":"admin"},"rank":2},{"rank":1}],)"
                R"("total":42,"limit":20,"offset":40})"),
       "/workspaces/w1/search/users?q=bo+b&limit=20&offset=40",
       "",
       R"({"results":[{"user":)" + user("u2", "Bob") + R"(,"rank":2},{"user":)" + kEmptyUser +
           R"(,"rank":1}],"total":42,"limit":20,"offset":40})",
       {}},
      {"workspace members: rank given as text fails",
       "SearchWorkspaceUsers",
       R"(["tok","w1","bob",20,0])",
       "GET",
       "/workspaces/w1/search/users",
       envelope(R"({"results":[{"rank":"high"}]})"),
       "/workspaces/w1/search/users?q=bob&limit=20&offset=0",
       "",
       R"(ERROR: field "results": field "rank": cannot decode string into number)",
       {}},
      {"users across the platform: the wrapper's list",
       "SearchUsers",
       R"(["tok","ann lee",20,0])",
       "GET",
       "/users/search",
       envelope(R"({"users":[{"id":"u1","display_name":"Ann"}],"total":1})"),
       "/users/search?q=ann+lee&limit=20&offset=0",
       "",
       "[" + user("u1", "Ann") + "]",
       {}},
      {"users: a missing wrapper member gives null",
       "SearchUsers",
       R"(["tok","x",20,0])",
       "GET",
       "/users/search",
       envelope(R"({"total":0})"),
       "/users/search?q=x&limit=20&offset=0",
       "",
       "null",
       {}},
      {"users: a bare array fails",
       "SearchUsers",
       R"(["tok","x",20,0])",
       "GET",
       "/users/search",
       envelope(R"([{"id":"u1"}])"),
       "/users/search?q=x&limit=20&offset=0",
       "",
       "ERROR: cannot decode array into object",
       {}},
  });
}
