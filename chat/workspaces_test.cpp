// Workspaces and their administration through the registry against a loopback platform. The icon
// upload is covered with the other uploads.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {
// Calls each workspace binding by name through the registry against a loopback platform. Each Case
// gives the binding and its JSON argument list, the request the platform should receive and the
// reply it sends, the expected result text and the expected log lines. Results are compared as
// text: errors read "ERROR: <message>", and bindings that return nothing read "null". kForbidden
// is the shared 403 reply used by most failure cases.
const Reply kForbidden = apiError(403, "FORBIDDEN", "Admins only");
// The request layer writes this line for kForbidden before the binding's own "Failed to ..." line,
// so failure cases list the two in that order.
const std::string kForbiddenLog = "ERROR API error: [FORBIDDEN] Admins only";
// Longer than eight characters, so the logged prefix "ABCDEFGH" differs from the whole code that
// must appear in request paths.
const std::string kLongCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789wxyz";  // 40 characters
}  // namespace

// Covers list decoding and workspace creation, including a reply with no list and a reply that is
// not an object.
TEST_F(ChatFixture, WorkspaceListAndCreation) {
  // A 250-character name pushes this bare array past 200 characters, so the expected parse-failure
  // line shows the body cut to its first 200.
  const std::string bareArray = R"([{"id":"w1","name":")" + std::string(250, 'n') + R"("}])";
  // In "list", the unknown "plan" field is dropped and the missing description is filled with "",
  // showing the Workspace record shape. "list missing" expects null and a count of 0. In "create",
  // the expected body lists description before name even though the code builds name first, and
  // the absent slug, icon_url and owner come back empty.
  run(std::vector<Case>{
      {"list", "GetWorkspaces", R"(["tok"])", "GET", "/workspaces/",
       envelope(R"({"workspaces":[{"id":"w1","name":"Acme","slug":"acme","icon_url":"i","owner":"u1","plan":"pro"}]})"),
       "/workspaces/", "",
       R"([{"id":"w1","name":"Acme","slug":"acme","description":"","icon_url":"i","owner":"u1"}])",
       {"API Fetching workspaces", "API Got 1 workspace(s)"}},
      {"list missing", "GetWorkspaces", R"(["tok"])", "GET", "/workspaces/", envelope("{}"), "/workspaces/", "",
       "null", {"API Fetching workspaces", "API Got 0 workspace(s)"}},
      {"bare array", "GetWorkspaces", R"(["tok"])", "GET", "/workspaces/", envelope(bareArray), "/workspaces/", "",
       "ERROR: cannot decode array into object",
       {"API Fetching workspaces",
        "ERROR Failed to parse workspaces: cannot decode array into object (body: " + bareArray.substr(0, 200) + ")"}},
      {"list fails", "GetWorkspaces", R"(["tok"])", "GET", "/workspaces/", kForbidden, "/workspaces/", "",
       "ERROR: Admins only", {"API Fetching workspaces", kForbiddenLog, "ERROR Failed to fetch workspaces: Admins only"}},
      {"create", "CreateWorkspace", R"(["tok","Acme","Rockets"])", "POST", "/workspaces/",
       envelope(R"({"id":"w1","name":"Acme","description":"Rockets"})"), "/workspaces/",
       R"({"description":"Rockets","name":"Acme"})",
       R"({"id":"w1","name":"Acme","slug":"","description":"Rockets","icon_url":"","owner":""})",
       {"API Creating workspace 'Acme'", "API Created workspace: Acme (id=w1)"}},
      {"create fails", "CreateWorkspace", R"(["tok","Acme",""])", "POST", "/workspaces/", kForbidden, "/workspaces/",
       R"({"description":"","name":"Acme"})", "ERROR: Admins only",
       {"API Creating workspace 'Acme'", kForbiddenLog, "ERROR Failed to create workspace: Admins only"}},
  });
}

// Covers joining by invite, icon removal, updates, leaving and deletion, including the paths that
// log no failure line.
TEST_F(ChatFixture, WorkspaceChanges) {
  // The first join case expects the result to keep the reply's space after the comma, so the data
  // is returned as raw text. A 410 reply with success false yields its error field as the message.
  // The array-to-update case sets up no request and expects no log at all, because the argument
  // check runs first. Leave expects "{}" as its body, while delete expects none and accepts an
  // empty 204.
  run(std::vector<Case>{
      {"join with a short code, logged whole", "JoinWorkspaceByInvite", R"(["tok","ab12c"])", "POST",
       "/invites/ab12c/accept", envelope(R"({"workspace_id":"w1", "joined":true})"), "/invites/ab12c/accept", "{}",
       R"({"workspace_id":"w1", "joined":true})", {"API Joining workspace with invite code: ab12c"}},
      {"join with a long code, logged as its prefix", "JoinWorkspaceByInvite", R"(["tok",")" + kLongCode + R"("])",
       "POST", "/invites/" + kLongCode + "/accept", envelope("{}"), "/invites/" + kLongCode + "/accept", "{}", "{}",
       {"API Joining workspace with invite code: ABCDEFGH"}},
      {"join fails", "JoinWorkspaceByInvite", R"(["tok","ab12c"])", "POST", "/invites/ab12c/accept",
       Reply{410, R"({"success":false,"error":"invite expired"})"}, "/invites/ab12c/accept", "{}",
       "ERROR: invite expired",
       {"API Joining workspace with invite code: ab12c", "ERROR Failed to join workspace: invite expired"}},
      {"delete icon", "DeleteWorkspaceIcon", R"(["tok","w1"])", "DELETE", "/workspaces/w1/icon",
       envelope(R"({"id":"w1","icon_url":""})"), "/workspaces/w1/icon", "", R"({"id":"w1","icon_url":""})",
       {"API Deleting workspace icon for w1"}},
      {"delete icon fails without a line", "DeleteWorkspaceIcon", R"(["tok","w1"])", "DELETE", "/workspaces/w1/icon",
       Reply{500, "boom", "text/plain"}, "/workspaces/w1/icon", "", "ERROR: request failed with status 500",
       {"API Deleting workspace icon for w1"}},
      {"update sends the object unchanged", "UpdateWorkspace", R"(["tok","w1",{"name":"New","description":"d","n":1.50}])",
       "PUT", "/workspaces/w1/", envelope(R"({"id":"w1","name":"New"})"), "/workspaces/w1/",
       R"({"name":"New","description":"d","n":1.50})", R"({"id":"w1","name":"New"})", {"API Updating workspace w1"}},
      {"update with no object sends null", "UpdateWorkspace", R"(["tok","w1",null])", "PUT", "/workspaces/w1/",
       envelope("{}"), "/workspaces/w1/", "null", "{}", {"API Updating workspace w1"}},
      {"update with an array is refused", "UpdateWorkspace", R"(["tok","w1",[1]])", "", "", {}, "", "",
       "ERROR: UpdateWorkspace: argument 3: expected object (cannot decode array into object)", {}, {}, false},
      {"update fails", "UpdateWorkspace", R"(["tok","w1",{}])", "PUT", "/workspaces/w1/", kForbidden,
       "/workspaces/w1/", "{}", "ERROR: Admins only",
       {"API Updating workspace w1", kForbiddenLog, "ERROR Failed to update workspace: Admins only"}},
      {"leave sends an empty object", "LeaveWorkspace", R"(["tok","w1"])", "POST", "/workspaces/w1/leave",
       envelope("{}"), "/workspaces/w1/leave", "{}", "null", {"API Leaving workspace w1"}},
      {"leave fails", "LeaveWorkspace", R"(["tok","w1"])", "POST", "/workspaces/w1/leave", kForbidden,
       "/workspaces/w1/leave", "{}", "ERROR: Admins only",
       {"API Leaving workspace w1", kForbiddenLog, "ERROR Failed to leave workspace: Admins only"}},
      {"delete sends no body", "DeleteWorkspace", R"(["tok","w1"])", "DELETE", "/workspaces/w1/", Reply{204, ""},
       "/workspaces/w1/", "", "null", {"API Deleting workspace w1"}},
      {"delete fails", "DeleteWorkspace", R"(["tok","w1"])", "DELETE", "/workspaces/w1/", kForbidden,
       "/workspaces/w1/", "", "ERROR: Admins only",
       {"API Deleting workspace w1", kForbiddenLog, "ERROR Failed to delete workspace: Admins only"}},
  });
}

// Covers link invites, email invites and member role changes and removal.
TEST_F(ChatFixture, InvitesAndMembers) {
  // The same invite text is both the reply data and the expected result, so the raw result must
  // match the reply byte for byte, key order and the zero max_uses included.
  const std::string invite = R"({"code":")" + kLongCode + R"(","max_uses":0})";
  // Zero counts must reach the body. The 3.0 case is refused before any request or log line. A
  // bare-array invite list fails with no parse line, and an email invite reply without "invites"
  // yields null. The revoke cases check that the whole code or id is in the path while only its
  // first eight characters, such as "inv-0123", are logged.
  run(std::vector<Case>{
      {"create invite with zeros", "CreateWorkspaceInvite", R"(["tok","w1",0,0])", "POST", "/workspaces/w1/invite",
       envelope(invite), "/workspaces/w1/invite", R"({"expires_in_days":0,"max_uses":0})", invite,
       {"API Creating invite for workspace w1"}},
      {"create invite with an integer given as 3.0", "CreateWorkspaceInvite", R"(["tok","w1",3.0,7])", "", "", {}, "",
       "", "ERROR: CreateWorkspaceInvite: argument 3: expected integer (cannot decode number 3.0 into an integer)", {},
       {}, false},
      {"create invite fails", "CreateWorkspaceInvite", R"(["tok","w1",5,7])", "POST", "/workspaces/w1/invite",
       kForbidden, "/workspaces/w1/invite", R"({"expires_in_days":7,"max_uses":5})", "ERROR: Admins only",
       {"API Creating invite for workspace w1", kForbiddenLog, "ERROR Failed to create invite: Admins only"}},
      {"invites", "GetWorkspaceInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/invites",
       envelope(R"({"invites":[)" + invite + "]}"), "/workspaces/w1/invites", "", "[" + invite + "]",
       {"API Fetching invites for workspace w1"}},
      {"invites as a bare array, no line", "GetWorkspaceInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/invites",
       envelope("[" + invite + "]"), "/workspaces/w1/invites", "", "ERROR: cannot decode array into object",
       {"API Fetching invites for workspace w1"}},
      {"invites fail", "GetWorkspaceInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/invites", kForbidden,
       "/workspaces/w1/invites", "", "ERROR: Admins only",
       {"API Fetching invites for workspace w1", kForbiddenLog, "ERROR Failed to fetch invites: Admins only"}},
      {"revoke invite: whole code in the path, prefix in the log", "RevokeWorkspaceInvite",
       R"(["tok","w1",")" + kLongCode + R"("])", "DELETE", "/workspaces/w1/invites/" + kLongCode + "/", envelope("{}"),
       "/workspaces/w1/invites/" + kLongCode + "/", "", "null", {"API Revoking invite ABCDEFGH for workspace w1"}},
      {"revoke invite fails", "RevokeWorkspaceInvite", R"(["tok","w1","abc"])", "DELETE", "/workspaces/w1/invites/abc/",
       kForbidden, "/workspaces/w1/invites/abc/", "", "ERROR: Admins only",
       {"API Revoking invite abc for workspace w1", kForbiddenLog, "ERROR Failed to revoke invite: Admins only"}},
      {"invite by email", "InviteByEmail", R"(["tok","w1","a@b.c",""])", "POST", "/workspaces/w1/invite-email",
       envelope(R"({"id":"e1","email":"a@b.c"})"), "/workspaces/w1/invite-email", R"({"email":"a@b.c","message":""})",
       R"({"id":"e1","email":"a@b.c"})", {"API Inviting a@b.c to workspace w1 by email"}},
      {"invite by email fails", "InviteByEmail", R"(["tok","w1","a@b.c","hi"])", "POST", "/workspaces/w1/invite-email",
       kForbidden, "/workspaces/w1/invite-email", R"({"email":"a@b.c","message":"hi"})", "ERROR: Admins only",
       {"API Inviting a@b.c to workspace w1 by email", kForbiddenLog, "ERROR Failed to invite by email: Admins only"}},
      {"email invites", "GetEmailInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/email-invites",
       envelope(R"({"invites":[{"id":"e1"}]})"), "/workspaces/w1/email-invites", "", R"([{"id":"e1"}])",
       {"API Fetching email invites for workspace w1"}},
      {"email invites missing", "GetEmailInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/email-invites",
       envelope(R"({"total":0})"), "/workspaces/w1/email-invites", "", "null",
       {"API Fetching email invites for workspace w1"}},
      {"email invites as a bare array", "GetEmailInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/email-invites",
       envelope(R"([{"id":"e1"}])"), "/workspaces/w1/email-invites", "", "ERROR: cannot decode array into object",
       {"API Fetching email invites for workspace w1"}},
      {"email invites fail", "GetEmailInvites", R"(["tok","w1"])", "GET", "/workspaces/w1/email-invites", kForbidden,
       "/workspaces/w1/email-invites", "", "ERROR: Admins only",
       {"API Fetching email invites for workspace w1", kForbiddenLog,
        "ERROR Failed to fetch email invites: Admins only"}},
      {"revoke email invite", "RevokeEmailInvite", R"(["tok","w1","inv-0123456789"])", "DELETE",
       "/workspaces/w1/email-invites/inv-0123456789/", envelope("{}"), "/workspaces/w1/email-invites/inv-0123456789/",
       "", "null", {"API Revoking email invite inv-0123 for workspace w1"}},
      {"revoke email invite fails", "RevokeEmailInvite", R"(["tok","w1","e1"])", "DELETE",
       "/workspaces/w1/email-invites/e1/", kForbidden, "/workspaces/w1/email-invites/e1/", "", "ERROR: Admins only",
       {"API Revoking email invite e1 for workspace w1", kForbiddenLog,
        "ERROR Failed to revoke email invite: Admins only"}},
      {"member role", "UpdateMemberRole", R"(["tok","w1","u2","admin"])", "PUT", "/workspaces/w1/members/u2/",
       envelope(R"({"user_id":"u2","role":"admin"})"), "/workspaces/w1/members/u2/", R"({"role":"admin"})",
       R"({"user_id":"u2","role":"admin"})", {"API Updating member u2 role to admin in workspace w1"}},
      {"member role fails", "UpdateMemberRole", R"(["tok","w1","u2","admin"])", "PUT", "/workspaces/w1/members/u2/",
       kForbidden, "/workspaces/w1/members/u2/", R"({"role":"admin"})", "ERROR: Admins only",
       {"API Updating member u2 role to admin in workspace w1", kForbiddenLog,
        "ERROR Failed to update member role: Admins only"}},
      {"remove member", "RemoveWorkspaceMember", R"(["tok","w1","u2"])", "DELETE", "/workspaces/w1/members/u2/",
       envelope("{}"), "/workspaces/w1/members/u2/", "", "null", {"API Removing member u2 from workspace w1"}},
      {"remove member fails", "RemoveWorkspaceMember", R"(["tok","w1","u2"])", "DELETE", "/workspaces/w1/members/u2/",
       kForbidden, "/workspaces/w1/members/u2/", "", "ERROR: Admins only",
       {"API Removing member u2 from workspace w1", kForbiddenLog, "ERROR Failed to remove member: Admins only"}},
  });
}
