// The profile bindings that go through the request layer. The avatar upload is covered with the
// other uploads.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {
// A structured 403 error. kUnauthorisedLog is the line the request layer logs for it, and it is
// the only line expected when a profile call fails this way.
const Reply kUnauthorised = apiError(403, "FORBIDDEN", "Invalid token");
const std::string kUnauthorisedLog = "ERROR API error: [FORBIDDEN] Invalid token";

// The JSON the UI receives for a User reply. Missing strings become "", and members User does not
// declare, such as role in kReplyUser, do not appear. avatar and status vary per row, while
// email_verified is fixed true because every reply used with this helper carries true.
std::string user(std::string_view avatar, std::string_view status = "") {
  return R"({"id":"u1","email":"ann@x.io","display_name":"Ann","full_name":"","avatar_url":")" + std::string(avatar) +
         R"(","status":")" + std::string(status) +
         R"(","custom_status":"","timezone":"","locale":"","email_verified":true})";
}
// Carries role, which User does not declare, so each row using it also checks that undeclared
// members are dropped.
const std::string kReplyUser =
    R"({"id":"u1","email":"ann@x.io","display_name":"Ann","email_verified":true,"role":"x"})";
}  // namespace

// GetCurrentUser and UpdateStatus log nothing of their own, and a boolean given as the text "true"
// is refused. UpdateProfile forwards an object unchanged and null as the body null. Text fails in
// argument decoding, so that row expects no request and no lines.
TEST_F(ChatFixture, ProfileAndStatus) {
  run(std::vector<Case>{
      {"current user, no lines",
       "GetCurrentUser",
       R"(["tok"])",
       "GET",
       "/users/me",
       envelope(kReplyUser),
       "/users/me",
       "",
       user(""),
       {}},
      {"current user with a flag given as text",
       "GetCurrentUser",
       R"(["tok"])",
       "GET",
       "/users/me",
       envelope(R"({"email_verified":"true"})"),
       "/users/me",
       "",
       R"(ERROR: field "email_verified": cannot decode string into boolean)",
       {}},
      {"current user fails",
       "GetCurrentUser",
       R"(["tok"])",
       "GET",
       "/users/me",
       kUnauthorised,
       "/users/me",
       "",
       "ERROR: Invalid token",
       {kUnauthorisedLog}},
      {"update profile sends the object unchanged",
       "UpdateProfile",
       R"(["tok",{"full_name":"Ann B","locale":"de"}])",
       "PUT",
       "/users/me",
       envelope(kReplyUser),
       "/users/me",
       R"({"full_name":"Ann B","locale":"de"})",
       user(""),
       {}},
      {"update profile with none sends null",
       "UpdateProfile",
       R"(["tok",null])",
       "PUT",
       "/users/me",
       envelope(kReplyUser),
       "/users/me",
       "null",
       user(""),
       {}},
      {"update profile with text is refused",
       "UpdateProfile",
       R"(["tok","x"])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: UpdateProfile: argument 2: expected object (cannot decode string into object)",
       {},
       {},
       false},
      {"status",
       "UpdateStatus",
       R"(["tok","away"])",
       "PUT",
       "/users/me/status",
       envelope(R"({"id":"u1","email":"ann@x.io","display_name":"Ann","status":"away","email_verified":true})"),
       "/users/me/status",
       R"({"status":"away"})",
       user("", "away"),
       {}},
      {"status fails",
       "UpdateStatus",
       R"(["tok","away"])",
       "PUT",
       "/users/me/status",
       kUnauthorised,
       "/users/me/status",
       R"({"status":"away"})",
       "ERROR: Invalid token",
       {kUnauthorisedLog}},
  });
}

// Covers the avatar actions that need no file dialog. The plain-text 500 and the 429 with a bare
// error body are failures that add no line beyond the binding's own opening line, and the 429's
// error text becomes the result. RandomAvatar sends no body, so its expected body is empty.
TEST_F(ChatFixture, AvatarWithoutUpload) {
  // A reply with an avatar_url, so RandomAvatar's second log line and the UI result both carry it.
  const std::string withAvatar =
      R"({"id":"u1","email":"ann@x.io","display_name":"Ann","avatar_url":"https://cdn/a.svg","email_verified":true})";
  run(std::vector<Case>{
      {"delete",
       "DeleteAvatar",
       R"(["tok"])",
       "DELETE",
       "/users/me/avatar",
       envelope(kReplyUser),
       "/users/me/avatar",
       "",
       user(""),
       {"API Deleting avatar"}},
      {"delete fails without a line",
       "DeleteAvatar",
       R"(["tok"])",
       "DELETE",
       "/users/me/avatar",
       Reply{500, "x", "text/plain"},
       "/users/me/avatar",
       "",
       "ERROR: request failed with status 500",
       {"API Deleting avatar"}},
      {"random",
       "RandomAvatar",
       R"(["tok"])",
       "POST",
       "/users/me/avatar",
       envelope(withAvatar),
       "/users/me/avatar",
       "",
       user("https://cdn/a.svg"),
       {"API Generating random DiceBear avatar", "API Random avatar set: https://cdn/a.svg"}},
      {"random fails",
       "RandomAvatar",
       R"(["tok"])",
       "POST",
       "/users/me/avatar",
       kUnauthorised,
       "/users/me/avatar",
       "",
       "ERROR: Invalid token",
       {"API Generating random DiceBear avatar", kUnauthorisedLog}},
      {"generate",
       "GenerateAvatar",
       R"(["tok","w1","a red fox"])",
       "PATCH",
       "/users/me/avatar",
       envelope(withAvatar),
       "/users/me/avatar",
       R"({"prompt":"a red fox","workspace_id":"w1"})",
       user("https://cdn/a.svg"),
       {"API Generating AI avatar with prompt: a red fox"}},
      {"generate fails without a line",
       "GenerateAvatar",
       R"(["tok","w1","x"])",
       "PATCH",
       "/users/me/avatar",
       Reply{429, R"({"error":"slow down"})"},
       "/users/me/avatar",
       R"({"prompt":"x","workspace_id":"w1"})",
       "ERROR: slow down",
       {"API Generating AI avatar with prompt: x"}},
  });
}
