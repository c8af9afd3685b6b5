// Guest access through the registry against a loopback platform: the administrator's side with a
// token, the guest's side without one.
#include <fstream>

#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {
// Shared reply for every refused administrator call; the result string is its message after
// "ERROR: ".
const Reply kForbidden = apiError(403, "FORBIDDEN", "Only workspace admins can do this");
// The line the API layer writes for that reply; the binding's own "Failed to ..." line follows it,
// except for a revoke.
const std::string kForbiddenLog = "ERROR API error: [FORBIDDEN] Only workspace admins can do this";
// Longer than its logged prefix, so masking applies; the guest tests check that no log line
// contains it whole.
const std::string kToken = "GuEsT0123456789abcdefghijklmnopq";  // 32 characters
}  // namespace

// The administrator calls, each with an access token, covering success, refusal and a reply of the
// wrong shape.
TEST_F(ChatFixture, GuestInvitesAndSessionsForAdministrators) {
  // The invite embeds the token: administrator calls return responses as received, so the token
  // reaches the result unchanged.
  const std::string invite = R"({"id":"gi1","token":")" + kToken + R"(","channel_ids":["c1"]})";
  // The second session carries only an ID: lists are passed through raw, and the count line counts
  // elements, here 2.
  const std::string sessions = R"([{"id":"gs1","screen_name":"Pat","blocked":false},{"id":"gs2"}])";
  // Each case names a binding and its JSON argument array, the route and reply stubbed on the
  // loopback server, the path and body the request must carry, the returned string and the log
  // lines; a bare null reply comes back as "null" and counts 0.
  run(std::vector<Case>{
      {"create passes the options through",
       "CreateGuestInvite",
       R"(["tok","w1",{"channel_ids":["c1"],"expires_in_days":7}])",
       "POST",
       "/workspaces/w1/guests/invites/",
       envelope(invite),
       "/workspaces/w1/guests/invites/",
       R"({"channel_ids":["c1"],"expires_in_days":7})",
       invite,
       {"API Creating guest invite for workspace w1"}},
      {"create without options sends null",
       "CreateGuestInvite",
       R"(["tok","w1",null])",
       "POST",
       "/workspaces/w1/guests/invites/",
       envelope(invite),
       "/workspaces/w1/guests/invites/",
       "null",
       invite,
       {"API Creating guest invite for workspace w1"}},
      {"create refused",
       "CreateGuestInvite",
       R"(["tok","w1",{}])",
       "POST",
       "/workspaces/w1/guests/invites/",
       kForbidden,
       "/workspaces/w1/guests/invites/",
       "{}",
       "ERROR: Only workspace admins can do this",
       {"API Creating guest invite for workspace w1", kForbiddenLog,
        "ERROR Failed to create guest invite: Only workspace admins can do this"}},
      {"options that are not an object are refused before sending",
       "CreateGuestInvite",
       R"(["tok","w1",[1]])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: CreateGuestInvite: argument 3: expected object (cannot decode array into object)",
       {},
       {},
       false},
      {"list",
       "GetGuestInvites",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/guests/invites/",
       envelope("[" + invite + "]"),
       "/workspaces/w1/guests/invites/",
       "",
       "[" + invite + "]",
       {"API Fetching guest invites for workspace w1", "API Got 1 guest invite(s)"}},
      {"list that is not an array",
       "GetGuestInvites",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/guests/invites/",
       envelope(R"({"invites":[]})"),
       "/workspaces/w1/guests/invites/",
       "",
       "ERROR: cannot decode object into array",
       {"API Fetching guest invites for workspace w1",
        "ERROR Failed to parse guest invites: cannot decode object into array"}},
      {"list refused",
       "GetGuestInvites",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/guests/invites/",
       kForbidden,
       "/workspaces/w1/guests/invites/",
       "",
       "ERROR: Only workspace admins can do this",
       {"API Fetching guest invites for workspace w1", kForbiddenLog,
        "ERROR Failed to fetch guest invites: Only workspace admins can do this"}},
      {"revoke logs the whole identifier",
       "RevokeGuestInvite",
       R"(["tok","w1","gi-0123456789abcdef"])",
       "DELETE",
       "/workspaces/w1/guests/invites/gi-0123456789abcdef/",
       envelope("null"),
       "/workspaces/w1/guests/invites/gi-0123456789abcdef/",
       "",
       "null",
       {"API Revoking guest invite gi-0123456789abcdef"}},
      {"revoke failure has no line of its own",
       "RevokeGuestInvite",
       R"(["tok","w1","gi1"])",
       "DELETE",
       "/workspaces/w1/guests/invites/gi1/",
       kForbidden,
       "/workspaces/w1/guests/invites/gi1/",
       "",
       "ERROR: Only workspace admins can do this",
       {"API Revoking guest invite gi1", kForbiddenLog}},
      {"sessions",
       "GetGuestSessions",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/guests/sessions/",
       envelope(sessions),
       "/workspaces/w1/guests/sessions/",
       "",
       sessions,
       {"API Fetching guest sessions for workspace w1", "API Got 2 guest session(s)"}},
      {"sessions null",
       "GetGuestSessions",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/guests/sessions/",
       Reply{200, "null"},
       "/workspaces/w1/guests/sessions/",
       "",
       "null",
       {"API Fetching guest sessions for workspace w1", "API Got 0 guest session(s)"}},
      {"sessions not a list",
       "GetGuestSessions",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/guests/sessions/",
       envelope(R"("x")"),
       "/workspaces/w1/guests/sessions/",
       "",
       "ERROR: cannot decode string into array",
       {"API Fetching guest sessions for workspace w1",
        "ERROR Failed to parse guest sessions: cannot decode string into array"}},
      {"block sends an empty body",
       "BlockGuestSession",
       R"(["tok","w1","gs1"])",
       "POST",
       "/workspaces/w1/guests/sessions/gs1/block/",
       envelope(R"({"id":"gs1","blocked":true})"),
       "/workspaces/w1/guests/sessions/gs1/block/",
       "",
       R"({"id":"gs1","blocked":true})",
       {"API Blocking guest session gs1"}},
      {"block refused",
       "BlockGuestSession",
       R"(["tok","w1","gs1"])",
       "POST",
       "/workspaces/w1/guests/sessions/gs1/block/",
       kForbidden,
       "/workspaces/w1/guests/sessions/gs1/block/",
       "",
       "ERROR: Only workspace admins can do this",
       {"API Blocking guest session gs1", kForbiddenLog,
        "ERROR Failed to block guest session: Only workspace admins can do this"}},
  });
}

// The guest has no token: no Authorization header and no renewal on a 401, even while the host
// holds a signed-in user's tokens; the token reaches the path whole but the log only as its prefix.
TEST_F(ChatFixture, GuestSideLooksAtAndClaimsAnInvite) {
  // Stores a signed-in member's access and refresh tokens so the host has credentials it could
  // attach or renew with; the guest calls must use neither.
  std::filesystem::create_directories(configDir());
  std::ofstream(tokenFile()) << R"({"access_token":"member","refresh_token":"r1"})";
  const std::string detail = R"({"workspace_name":"Acme","channels":[{"id":"c1","name":"general"}]})";
  // A claim reply holding guest tokens is returned to the caller as raw JSON, like the detail.
  const std::string claim = R"({"access_token":"ga","refresh_token":"gr","user":{"id":"g1"}})";
  // A smaller case record: the stubbed route doubles as the expected target, and body is what the
  // request must carry, empty for a GET.
  struct GuestCase {
    std::string label, binding, args, method, path;
    Reply reply;
    std::string body, want;
    std::vector<std::string> logs;
  } cases[] = {
      {"detail",
       "GetGuestInviteDetail",
       R"([")" + kToken + R"("])",
       "GET",
       "/guests/invites/" + kToken + "/",
       envelope(detail),
       "",
       detail,
       {"API Fetching guest invite detail for token GuEsT012..."}},
      {"detail of a short token logs it whole and still asks",
       "GetGuestInviteDetail",
       R"(["abc"])",
       "GET",
       "/guests/invites/abc/",
       apiError(404, "NOT_FOUND", "Guest invite not found"),
       "",
       "ERROR: Guest invite not found",
       {"API Fetching guest invite detail for token abc...", "ERROR API error: [NOT_FOUND] Guest invite not found",
        "ERROR Failed to fetch guest invite detail: Guest invite not found"}},
      {"a 401 is not renewed",
       "GetGuestInviteDetail",
       R"([")" + kToken + R"("])",
       "GET",
       "/guests/invites/" + kToken + "/",
       apiError(401, "UNAUTHORIZED", "expired"),
       "",
       "ERROR: expired",
       {"API Fetching guest invite detail for token GuEsT012...", "ERROR API error: [UNAUTHORIZED] expired",
        "ERROR Failed to fetch guest invite detail: expired"}},
      {"claim",
       "ClaimGuestInvite",
       R"([")" + kToken + R"(","Pat Guest","pat@example.com"])",
       "POST",
       "/guests/invites/" + kToken + "/claim/",
       envelope(claim),
       R"({"email":"pat@example.com","screen_name":"Pat Guest"})",
       claim,
       {"API Claiming guest invite GuEsT012..."}},
      {"claim with an empty e-mail sends it empty",
       "ClaimGuestInvite",
       R"([")" + kToken + R"(","Pat",""])",
       "POST",
       "/guests/invites/" + kToken + "/claim/",
       apiError(410, "INVITE_EXPIRED", "This guest invite has expired"),
       R"({"email":"","screen_name":"Pat"})",
       "ERROR: This guest invite has expired",
       {"API Claiming guest invite GuEsT012...", "ERROR API error: [INVITE_EXPIRED] This guest invite has expired",
        "ERROR Failed to claim guest invite: This guest invite has expired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Logs and recorded requests are cleared for each case, so the count and the log comparison
    // cover that case alone.
    app->clearLogs();
    server.clearRequests();
    // The server sees paths under /api/v1 while bindings name them without it, so the stub and the
    // target check add the prefix.
    server.on(c.method, "/api/v1" + c.path, c.reply);
    EXPECT_EQ(call(c.binding, c.args), c.want);
    auto reqs = server.requests();
    // Exactly one request: a renewal after the 401 case, or any retry, would record a second;
    // ASSERT stops before reqs[0] is read on an empty list.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, "/api/v1" + c.path);
    // The claim body is compared as serialized, with email before screen_name; GET cases expect an
    // empty body.
    EXPECT_EQ(reqs[0].body, c.body);
    // Holds even though a member's token sits in the token file.
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    // For "abc" the opening line shows the whole token, as it is no longer than its prefix, yet
    // the request still goes out.
    EXPECT_EQ(bindingLogLines(), c.logs);
    // Searches every log line, the API layer's included, for the full token.
    EXPECT_FALSE(anyLogContains(kToken));
  }
}

// A transport failure's text carries the URL; the binding's failure line still shows only the prefix,
// while the UI gets the error as it came.
TEST_F(ChatFixture, GuestFailureLinesKeepTheTokenOut) {
  // An API base on which the request fails before any reply, so the error text is a transport
  // failure carrying the URL with the token in it.
  app->setApiBase("http://127.0.0.1:1/api/v1");
  for (const auto& [binding, args] : std::vector<std::pair<std::string, std::string>>{
           {"GetGuestInviteDetail", R"([")" + kToken + R"("])"},
           {"ClaimGuestInvite", R"([")" + kToken + R"(","Pat","p@x.io"])"}}) {
    SCOPED_TRACE(binding);
    app->clearLogs();
    // No reply is stubbed; the result is whatever error the transport returns.
    std::string result = call(binding, args);
    // Only the prefix is checked: the result is the error as it came and may contain the token.
    EXPECT_TRUE(result.starts_with("ERROR: ")) << result;
    // Fails if the binding's failure line quoted the URL unmasked.
    EXPECT_FALSE(anyLogContains(kToken));
    // The prefix also appears in the opening line, so this check holds whether or not masking ran;
    // the check above is the one that tests masking.
    EXPECT_TRUE(anyLogContains("GuEsT012..."));
  }
}
