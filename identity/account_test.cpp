/*
 * Runs the account bindings against a test server from ApiFixture, which records each request and
 * answers with a canned Reply per method and path. The tests check each call's body, path and
 * headers, and how reply data of various shapes decodes. They also check that errors return as
 * "ERROR: " plus the server's message, that no password or token reaches the log, and that auth
 * failures trigger no token refresh. The last test covers which API base values SetAPIBase
 * accepts.
 */
#include "identity/account.h"

#include <gtest/gtest.h>

#include <fstream>

#include "api/testing/api_fixture.h"
#include "core/fs.h"

using namespace zv;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

using Fixture = zv::test::ApiFixture;

// Reply data carrying members the records do not declare, one inside the user and one beside the
// tokens; decoding drops both, giving kAuthRecord.
const std::string kAuthData =
    R"({"user":{"id":"u1","email":"ann@example.com","display_name":"Ann","full_name":"Ann Lee",)"
    R"("avatar_url":"https://x/a.png","status":"online","custom_status":"","timezone":"UTC","locale":"en",)"
    R"("email_verified":true,"matrix":{"k":1}},"tokens":{"access_token":"AT-secret-1","refresh_token":"RT-secret-2",)"
    R"("expires_in":900,"token_type":"Bearer"},"matrix_credentials":{"x":1}})";
// The expected binding result: the decoded AuthResponse encoded again, with members in
// recordFields order.
const std::string kAuthRecord =
    R"({"user":{"id":"u1","email":"ann@example.com","display_name":"Ann","full_name":"Ann Lee",)"
    R"("avatar_url":"https://x/a.png","status":"online","custom_status":"","timezone":"UTC","locale":"en",)"
    R"("email_verified":true},"tokens":{"access_token":"AT-secret-1","refresh_token":"RT-secret-2","expires_in":900,"token_type":"Bearer"}})";
// Every member at its default, which is what null reply data decodes to.
const std::string kZeroRecord =
    R"({"user":{"id":"","email":"","display_name":"","full_name":"","avatar_url":"","status":"","custom_status":"",)"
    R"("timezone":"","locale":"","email_verified":false},"tokens":{"access_token":"","refresh_token":"","expires_in":0,"token_type":""}})";

}  // namespace

// Each body shows the map's sorted keys, and the four calls share one fixture, with the server's
// handler replaced per case.
TEST(Account, AuthCallsSendTheirBodiesWithoutTokenAndDecodeTheRecord) {
  struct Case {
    std::string binding, args, path, body;
  } cases[] = {
      {"Login", R"(["ann@example.com","pw1"])", "/auth/login", R"({"email":"ann@example.com","password":"pw1"})"},
      {"Register", R"(["ann@example.com","pw2","Ann"])", "/auth/register",
       R"({"display_name":"Ann","email":"ann@example.com","password":"pw2"})"},
      {"RegisterWithInvite", R"(["ann@example.com","pw3","Ann","INV-1"])", "/auth/register-invite",
       R"({"display_name":"Ann","email":"ann@example.com","invite_code":"INV-1","password":"pw3"})"},
      {"RefreshTokens", R"(["rt0"])", "/auth/refresh", R"({"refresh_token":"rt0"})"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    // Logs are cleared per case so the log checks see only this call's lines.
    f.app->clearLogs();
    f.server.on("POST", "/api/v1" + c.path, envelope(kAuthData));
    EXPECT_EQ(f.call(c.binding, c.args), kAuthRecord);
    auto r = f.server.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v1" + c.path);
    EXPECT_EQ(r.body, c.body);
    // postAuth's empty token means no Authorization header at all.
    EXPECT_FALSE(r.hasHeader("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Only the sign-in has lines of its own; no password or token is ever logged.
    EXPECT_EQ(f.anyLogContains("Login"), c.binding == "Login");
    for (const char* secret : {"pw1", "pw2", "pw3", "rt0", "AT-secret", "RT-secret"})
      EXPECT_FALSE(f.anyLogContains(secret)) << secret;
  }
}

TEST(Account, LoginLogLines) {
  Fixture f;
  f.server.on("POST", "/api/v1/auth/login", envelope(kAuthData));
  ASSERT_EQ(f.call("Login", R"(["ann@example.com","pw"])"), kAuthRecord);
  auto lines = f.logLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "AUTH Login attempt for ann@example.com");
  EXPECT_EQ(lines.back(), "AUTH Login success: Ann (ann@example.com)");
}

// A token file is present, so a refresh would be possible. A 401 on the login path must still come
// straight back as the error, with no call to /auth/refresh.
TEST(Account, RejectedSignInIsNotRefreshed) {
  Fixture f;
  std::filesystem::create_directories(f.configDir());
  std::ofstream(f.tokenFile()) << R"({"access_token":"old","refresh_token":"r1"})";
  f.server.on("POST", "/api/v1/auth/login",
              zv::testing::apiError(401, "INVALID_CREDENTIALS", "Invalid email or password"));
  f.server.on("POST", "/api/v1/auth/refresh", envelope(kAuthData));
  EXPECT_EQ(f.call("Login", R"(["ann@example.com","wrong"])"), "ERROR: Invalid email or password");
  EXPECT_TRUE(f.logged("ERROR Login failed for ann@example.com: Invalid email or password"));
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 0u);
  // The rejected password must not appear in any log line either.
  EXPECT_FALSE(f.anyLogContains("wrong"));
}

// Each reply shape runs through both Login and RefreshTokens, which share the decode step; only
// Login logs a parse error.
TEST(Account, ReplyDataShapes) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      // Missing members stay zero; "expires_in" is then 0.
      {envelope(R"({"user":{"email":"a@b"},"tokens":{"access_token":"x"}})"),
       R"({"user":{"id":"","email":"a@b","display_name":"","full_name":"","avatar_url":"","status":"","custom_status":"",)"
       R"("timezone":"","locale":"","email_verified":false},"tokens":{"access_token":"x","refresh_token":"","expires_in":0,"token_type":""}})"},
      {envelope("null"), kZeroRecord},
      {Reply{200, ""}, "ERROR"},
      {envelope(R"("text")"), "ERROR"},
      {envelope(R"({"user":{"email_verified":"yes"}})"), "ERROR"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    for (std::string binding : {"Login", "RefreshTokens"}) {
      f.app->clearLogs();
      f.server.on("POST", binding == "Login" ? "/api/v1/auth/login" : "/api/v1/auth/refresh", c.reply);
      auto got = f.call(binding, binding == "Login" ? R"(["a@b","p"])" : R"(["r"])");
      // Any error collapses to "ERROR", so the table need not spell out the decoder's messages.
      EXPECT_EQ(got.starts_with("ERROR") ? "ERROR" : got, c.want) << got;
      if (c.want == "ERROR") {
        // substr(7) drops the seven-character "ERROR: " prefix, leaving the error text Login logs
        // after "Login parse error: ".
        EXPECT_EQ(f.logged("ERROR Login parse error: " + got.substr(7)), binding == "Login");
      }
    }
  }
}

// These bindings return null on any successful reply and pass the server's message on a failed
// one. Only Logout sends a token, and it sends no body.
TEST(Account, CallsWithoutResult) {
  struct Case {
    std::string binding, args, path, body, auth;
  } cases[] = {
      {"Logout", R"(["tok"])", "/auth/logout", "", "Bearer tok"},
      {"ForgotPassword", R"(["ann@example.com"])", "/auth/forgot-password", R"({"email":"ann@example.com"})", ""},
      {"ResetPassword", R"(["reset-code","n3w"])", "/auth/reset-password",
       R"({"new_password":"n3w","token":"reset-code"})", ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    f.app->clearLogs();
    // The reply's content is ignored, whatever it is.
    f.server.on("POST", "/api/v1" + c.path, Reply{200, "<not json>"});
    EXPECT_EQ(f.call(c.binding, c.args), "null");
    auto r = f.server.last();
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Authorization"), c.auth);
    EXPECT_FALSE(f.anyLogContains("n3w"));
    EXPECT_FALSE(f.anyLogContains("reset-code"));

    // The same binding against an error reply returns "ERROR: " plus the server's message.
    f.server.on("POST", "/api/v1" + c.path, zv::testing::apiError(400, "BAD", "Nope"));
    EXPECT_EQ(f.call(c.binding, c.args), "ERROR: Nope");
  }
}

// Paths under /auth/ are not renewed, so an expired-token reply on logout is returned as is: one
// request only, and the token file is left byte for byte.
TEST(Account, LogoutWithAnExpiredTokenIsNotRefreshedAndLeavesTheTokenFile) {
  Fixture f;
  std::filesystem::create_directories(f.configDir());
  const std::string stored = R"({"access_token":"old","refresh_token":"r1"})";
  std::ofstream(f.tokenFile()) << stored;
  f.server.on("POST", "/api/v1/auth/logout", zv::testing::apiError(401, "UNAUTHORIZED", "Token expired"));
  EXPECT_EQ(f.call("Logout", R"(["old"])"), "ERROR: Token expired");
  EXPECT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(*fs::readFile(f.tokenFile()), stored);
}

// The cases share one Fixture and run in order, so each want is the base left by the cases before
// it; a refused or ignored value keeps the previous one.
TEST(Account, SetAndGetAPIBase) {
  struct Case {
    std::string set;
    std::string result;  // "null", or the error
    std::string want;    // GetAPIBase afterwards
  } cases[] = {
      {"http://127.0.0.1:1/api/v1", "null", "http://127.0.0.1:1/api/v1"},
      {"zavik://app/api/v1", "null", "http://127.0.0.1:1/api/v1"},  // the shell page scheme is ignored
      {"zavik://", "null", "http://127.0.0.1:1/api/v1"},
      {"https://srv.example/api/v1/", "null", "https://srv.example/api/v1/"},
      {"HTTP://srv.example", "null", "HTTP://srv.example"},
      // Other schemes, an option-like value and control characters are refused; the base stays.
      {"zavikx://app", "ERROR: invalid API base: scheme \"zavikx\" is not http or https", "HTTP://srv.example"},
      {"file:///etc/passwd", "ERROR: invalid API base: scheme \"file\" is not http or https", "HTTP://srv.example"},
      {"javascript:alert(1)", "ERROR: invalid API base: scheme \"javascript\" is not http or https",
       "HTTP://srv.example"},
      {"Data:text/html,x", "ERROR: invalid API base: scheme \"data\" is not http or https", "HTTP://srv.example"},
      {"--help", "ERROR: invalid API base: it may not start with \"-\"", "HTTP://srv.example"},
      {"https://srv.example/\r\nX: y", "ERROR: invalid API base: control character", "HTTP://srv.example"},
      {std::string("https://srv.example/\0", 21), "ERROR: invalid API base: control character", "HTTP://srv.example"},
      // Values without a scheme are stored as given ("host:port" is no scheme).
      {"srv.example", "null", "srv.example"},
      {"localhost:8080/api/v1", "null", "localhost:8080/api/v1"},
      {" https://srv.example", "null", " https://srv.example"},
      {"", "null", ""},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // The value goes in as a one-element JSON array, quoted so that CR, LF and NUL reach
    // SetAPIBase intact.
    EXPECT_EQ(f.call("SetAPIBase", "[" + json::quoteString(c.set) + "]"), c.result);
    EXPECT_EQ(f.call("GetAPIBase"), json::quoteString(c.want));
  }
  // With an empty base the URL is the path alone, which cannot be built into a request.
  EXPECT_TRUE(f.call("Login", R"(["a@b","p"])").starts_with("ERROR: "));
  EXPECT_TRUE(f.anyLogContains("ERROR Failed to create request: "));
  EXPECT_TRUE(f.server.requests().empty());
}
