#include "api/request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "api/testing/api_fixture.h"
#include "core/fs.h"
#include "core/text.h"
#include "identity/credentials.h"

using namespace zv;
using zv::testing::envelope;
using zv::testing::RecordedRequest;
using zv::testing::Reply;

namespace {

using Fixture = zv::test::ApiFixture;

std::string errorOf(const Result<std::string>& r) { return r ? "OK: " + *r : r.error().text(); }

void writeTokens(const Fixture& f, std::string_view json) {
  std::filesystem::create_directories(f.configDir());
  std::ofstream(f.tokenFile()) << json;
}

std::string readText(const std::string& path) {
  auto r = fs::readFile(path);
  return r ? *r : "<missing>";
}

// A protected route that accepts one access token and answers 401 for every other.
void protectedRoute(Fixture& f, const std::string& path, std::string goodToken) {
  f.server.on("GET", "/api/v1" + path, [goodToken](const RecordedRequest& r) {
    if (r.header("Authorization") == "Bearer " + goodToken) return envelope(R"({"ok":true})");
    return zv::testing::apiError(401, "UNAUTHORIZED", "Token expired");
  });
}

std::string authReply(std::string_view access, std::string_view refresh) {
  return R"({"user":{"id":"u1"},"tokens":{"access_token":")" + std::string(access) + R"(","refresh_token":")" +
         std::string(refresh) + R"(","expires_in":900,"token_type":"Bearer"}})";
}

}  // namespace

// ------------------------------------------------------------------ reply decoding

TEST(ParseResponse, EnvelopeAndErrorForms) {
  struct Case {
    int status;
    std::string body;
    std::string want;        // "OK: " + bytes, or the error text
    std::string errorLog;    // the "API error: [..]" line expected, or empty for none
    bool unwrapped = false;  // the DEBUG unwrap line is expected
  } cases[] = {
      {200, R"({"success":true,"data":[1,2]})", "OK: [1,2]", "", true},
      {200, R"({"success": true, "data": {"a" : 1 } , "error": null})", R"(OK: {"a" : 1 })", "", true},
      {200, R"({"success":true,"data":null})", R"(OK: {"success":true,"data":null})"},
      {200, R"([1,2])", "OK: [1,2]"},
      {200, "", "OK: "},
      {201, R"({"data":{"x":1}})", R"(OK: {"data":{"x":1}})"},  // "success" missing: not unwrapped
      {200, R"({"success":false,"error":{"code":"X","message":"nope"}})",
       R"(OK: {"success":false,"error":{"code":"X","message":"nope"}})"},
      {404, R"({"success":false,"error":{"code":"NOT_FOUND","message":"Channel not found"}})", "Channel not found",
       "API error: [NOT_FOUND] Channel not found"},
      {400, R"({"error":"bad input"})", "bad input"},
      {500, R"({"success":false,"error":{"code": 500 , "detail":"x"}})", R"(API error: {"code": 500 , "detail":"x"})"},
      // A numeric code does not decode as the detail object, even with a message.
      {500, R"({"error":{"code":7,"message":"boom"}})", R"(API error: {"code":7,"message":"boom"})"},
      {422, R"({"success":false,"error":""})", R"(API error: "")"},
      {422, R"({"error":{"code":"E","message":""}})", R"(API error: {"code":"E","message":""})"},
      {503, R"({"error":42})", "API error: 42"},
      {502, "<html><body>Bad Gateway</body></html>", "request failed with status 502"},
      {409, R"({"message":"conflict"})", "request failed with status 409"},
      {400, R"({"success":false,"data":{"x":1}})", "request failed with status 400"},
      {403, R"({"data":null,"error":null})", "request failed with status 403"},
      // Not an envelope ("success" has the wrong type), but a plain error object.
      {400, R"({"success":"no","error":"plain text"})", "plain text"},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    f.app->clearLogs();
    f.server.on("GET", "/api/v1/thing", Reply{c.status, c.body});
    EXPECT_EQ(errorOf(api::get(*f.app, "/thing", "tok")), c.want);
    EXPECT_EQ(f.anyLogContains("API error: ["), !c.errorLog.empty());
    if (!c.errorLog.empty()) {
      EXPECT_TRUE(f.logged("ERROR " + c.errorLog));
    }
    EXPECT_EQ(f.logged("DEBUG Unwrapped API envelope for /thing"), c.unwrapped);
  }
}

// ------------------------------------------------------------------ the request on the wire

TEST(Request, MethodsTargetHeadersAndBody) {
  Fixture f;
  f.server.otherwise([](const RecordedRequest&) { return envelope("{}"); });
  struct Case {
    std::function<Result<std::string>(App&)> call;
    std::string method, target, body, auth;
  } cases[] = {
      {[](App& a) { return api::get(a, "/channels/c1/messages/?limit=50&offset=0", "tok"); }, "GET",
       "/api/v1/channels/c1/messages/?limit=50&offset=0", "", "Bearer tok"},
      {[](App& a) {
         return api::post(a, "/x", api::jsonBody(json::Value{{"b", 1}, {"a", "é"}}), "tok");
       },
       "POST", "/api/v1/x", R"({"a":"é","b":1})", "Bearer tok"},
      {[](App& a) { return api::put(a, "/x/", std::string(R"({"k":true})"), ""); }, "PUT", "/api/v1/x/",
       R"({"k":true})", ""},
      {[](App& a) { return api::patch(a, "/x", std::string("[]"), "t"); }, "PATCH", "/api/v1/x", "[]", "Bearer t"},
      {[](App& a) { return api::del(a, "/x/1", "t"); }, "DELETE", "/api/v1/x/1", "", "Bearer t"},
      // Bytes that may not stand in a request target are percent-encoded; everything else is kept.
      {[](App& a) { return api::get(a, "/search?q=a b&n=é%2F", ""); }, "GET", "/api/v1/search?q=a%20b&n=%C3%A9%2F", "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    f.server.clearRequests();
    ASSERT_EQ(errorOf(c.call(*f.app)), "OK: {}");
    auto r = f.server.last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.hasHeader("Authorization"), !c.auth.empty());
    EXPECT_EQ(r.header("Authorization"), c.auth);
  }
}

TEST(Request, PostWithoutBodySendsAnEmptyOne) {
  Fixture f;
  f.server.on("POST", "/api/v1/x", envelope("null"));
  ASSERT_TRUE(api::post(*f.app, "/x", std::nullopt, "t"));
  EXPECT_EQ(f.server.last().header("Content-Length"), "0");
  EXPECT_EQ(f.server.last().body, "");
}

TEST(Request, ExtraHeadersReplaceByNameAndRideTheRetry) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("new", "r2")));
  f.server.on("POST", "/api/v1/keys", [](const RecordedRequest& r) {
    if (r.header("Authorization") != "Bearer new") return zv::testing::apiError(401, "E", "expired");
    return envelope("1");
  });
  auto r = api::requestWithHeaders(*f.app, "POST", "/keys", std::string("x"), "old",
                                   {{"content-type", "text/plain"}, {"X-Device-ID", "dev-9"}});
  ASSERT_EQ(errorOf(r), "OK: 1");
  auto reqs = f.server.requests();
  ASSERT_EQ(f.server.count("POST", "/api/v1/keys"), 2u);
  for (const auto& req : reqs) {
    if (req.path != "/api/v1/keys") continue;
    EXPECT_EQ(req.header("Content-Type"), "text/plain");
    EXPECT_EQ(req.header("X-Device-ID"), "dev-9");
    size_t contentTypes = 0;
    for (const auto& [k, v] : req.headers) contentTypes += (zv::text::toLower(k) == "content-type");
    EXPECT_EQ(contentTypes, 1u);
  }
  // An extra Authorization header wins over the bearer token.
  f.server.on("GET", "/api/v1/who",
              [](const RecordedRequest& r) { return envelope(zv::json::quoteString(r.header("Authorization"))); });
  EXPECT_EQ(
      errorOf(api::requestWithHeaders(*f.app, "GET", "/who", std::nullopt, "tok", {{"Authorization", "Basic x"}})),
      R"(OK: "Basic x")");
}

// ------------------------------------------------------------------ log lines and failures

TEST(Request, LogsEachExchangeWithoutTheFullUrlOrSecrets) {
  Fixture f;
  f.server.on("POST", "/api/v1/auth/login", envelope(R"({"n":1})"));
  ASSERT_TRUE(api::post(*f.app, "/auth/login", api::jsonBody(json::Value{{"password", "hunter2"}}), "secret-token"));
  auto lines = f.logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HTTP → POST /auth/login");
  // "← %s %s [%d] %s (%d bytes)" with a short duration: "0s" or whole milliseconds.
  const std::string head = "HTTP ← POST /auth/login [200] ", tail = " (31 bytes)";
  ASSERT_TRUE(lines[1].starts_with(head) && lines[1].ends_with(tail)) << lines[1];
  std::string duration = lines[1].substr(head.size(), lines[1].size() - head.size() - tail.size());
  bool wholeMs = duration.size() > 2 && duration.ends_with("ms") && duration[0] != '0' &&
                 duration.find_first_not_of("0123456789") == duration.size() - 2;
  EXPECT_TRUE(duration == "0s" || wholeMs) << duration;
  EXPECT_EQ(lines[2], "DEBUG Unwrapped API envelope for /auth/login");
  EXPECT_FALSE(f.anyLogContains("hunter2"));
  EXPECT_FALSE(f.anyLogContains("secret-token"));
  EXPECT_FALSE(f.anyLogContains("127.0.0.1"));
}

TEST(Request, FailuresBeforeAReplyAreLoggedAndReturned) {
  Fixture f;
  // A port that was just free: bound, never listened on, closed.
  int closedPort;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closedPort = ntohs(addr.sin_port);
    ::close(fd);
  }
  struct Case {
    std::string base, method, wantLogPrefix;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/api/v1", "GET", "ERROR ← GET /x: "},
      {"", "GET", "ERROR Failed to create request: "},  // the URL is the path alone
      {"zavik-nope", "GET", "ERROR Failed to create request: "},
      {f.server.url() + "/api/v1", "GE T", "ERROR Failed to create request: "},
      {"ftp://127.0.0.1/api/v1", "GET", "ERROR ← GET /x: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.method);
    f.app->clearLogs();
    f.app->setApiBase(c.base);
    auto r = api::request(*f.app, c.method, "/x", std::nullopt, "");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    auto lines = f.logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "HTTP → " + c.method + " /x");
    EXPECT_EQ(lines[1], c.wantLogPrefix + r.error().text());
  }
}

// An identifier is one path segment however it is spelled: it can never reach another endpoint.
TEST(Request, IdentifiersInPathsArriveAsOneEscapedSegment) {
  Fixture f;
  f.server.otherwise([](const RecordedRequest&) { return envelope("null"); });
  struct Case {
    std::string binding, args, target;
    std::string logged = "";  // the target as the log shows it, when it differs
  } cases[] = {
      {"GetMessages", R"(["tok","a/../b?x#y",50,0])", "/channels/a%2F..%2Fb%3Fx%23y/messages/?limit=50&offset=0"},
      {"JoinChannel", R"(["tok",".."])", "/channels/%2E%2E/join"},
      {"DeleteMessage", R"(["tok","m 1%2F"])", "/messages/m%201%252F/"},
      {"RemoveReaction", R"(["tok","m1","👍"])", "/messages/m1/reactions/%F0%9F%91%8D/"},
      {"RemoveChannelMember", R"(["tok","c1","u/1?admin=1"])", "/channels/c1/members/u%2F1%3Fadmin=1/"},
      {"RevokeWorkspaceInvite", R"(["tok","w1","../../auth/logout#"])",
       "/workspaces/w1/invites/..%2F..%2Fauth%2Flogout%23/", "/workspaces/w1/invites/..%2F..%.../"},
      {"GetDMSessionKey", R"(["tok","d\t1","dev"])", "/encryption/dms/d%091/session-key"},
      {"GetChannelUnreadSummary", R"(["tok","w#1"])", "/channels/unread-summary/?workspace_id=w%231"},
      {"JoinWorkspaceByInvite", R"(["tok","AbC-_.~!$&'()*+,;=:@"])", "/invites/AbC-_.~!$&'()*+,;=:@/accept",
       "/invites/AbC-_.~!.../accept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding + " " + c.args);
    f.server.clearRequests();
    f.app->clearLogs();
    auto result = f.call(c.binding, c.args);
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u) << result;
    EXPECT_EQ(reqs[0].target, "/api/v1" + c.target);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_TRUE(f.logged("HTTP → " + reqs[0].method + " " + (c.logged.empty() ? c.target : c.logged)));
  }
}

// Invite tokens and codes admit whoever holds them: the layer's own lines show their code prefix, on
// success, on an API error, through a retry and in a transport failure's text.
TEST(Request, InviteTokensInPathsAreLoggedAsTheirCodePrefix) {
  Fixture f;
  const std::string token = "GuEsT0123456789abcdefghijklmnopq";  // 32 characters
  struct Case {
    std::string method, path, shown;
  } cases[] = {
      {"GET", "/guests/invites/" + token + "/", "/guests/invites/GuEsT012.../"},
      {"POST", "/guests/invites/" + token + "/claim/", "/guests/invites/GuEsT012.../claim/"},
      {"POST", "/invites/" + token + "/accept", "/invites/GuEsT012.../accept"},
      {"DELETE", "/workspaces/w1/invites/" + token + "/", "/workspaces/w1/invites/GuEsT012.../"},
      // Short codes carry nothing to hide; a guest invite's identifier (not its token) stays whole.
      {"GET", "/guests/invites/abc/", "/guests/invites/abc/"},
      {"DELETE", "/workspaces/w1/guests/invites/" + token + "/", "/workspaces/w1/guests/invites/" + token + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    f.app->clearLogs();
    f.server.on(c.method, "/api/v1" + c.path, envelope(R"({"ok":true})"));
    ASSERT_TRUE(api::request(*f.app, c.method, c.path, std::nullopt, ""));
    auto lines = f.logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "HTTP → " + c.method + " " + c.shown);
    EXPECT_TRUE(lines[1].starts_with("HTTP ← " + c.method + " " + c.shown + " [200] ")) << lines[1];
    EXPECT_EQ(lines[2], "DEBUG Unwrapped API envelope for " + c.shown);
    EXPECT_EQ(f.server.requests().back().target, "/api/v1" + c.path);
  }

  // Through a renewal and its retry.
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/invites/" + token + "/accept", "new");
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("new", "r2")));
  f.app->clearLogs();
  ASSERT_TRUE(api::get(*f.app, "/invites/" + token + "/accept", "old"));
  EXPECT_TRUE(f.logged("HTTP ↻ Retrying GET /invites/GuEsT012.../accept with refreshed token"));
  EXPECT_FALSE(f.anyLogContains(token));

  // A transport failure's text names the URL.
  f.app->clearLogs();
  f.app->setApiBase("http://127.0.0.1:1/api/v1");
  auto r = api::get(*f.app, "/guests/invites/" + token + "/", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(f.logLines().size(), 2u);
  EXPECT_FALSE(f.anyLogContains(token));
  EXPECT_TRUE(f.anyLogContains("GuEsT012..."));
}

TEST(Request, UserInfoOfTheBaseStaysOutOfLogsAndErrors) {
  Fixture f;
  f.server.on("GET", "/api/v1/x", envelope("1"));
  const std::string port = std::to_string(f.server.port());
  struct Case {
    std::string base;
    bool ok;
  } cases[] = {
      {"http://joe:hunter2@127.0.0.1:" + port + "/api/v1", true},
      {"http://joe:hunter2@127.0.0.1:1/api/v1", false},
      {"ftp://joe:hunter2@127.0.0.1/api/v1", false},
      {"http://joe:hunter2@/api/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    f.app->clearLogs();
    f.shell.clearEvents();
    f.app->setApiBase(c.base);
    auto r = api::get(*f.app, "/x", "tok");
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
    }
    EXPECT_FALSE(f.anyLogContains("hunter2"));
    for (const auto& e : f.shell.events()) EXPECT_EQ(e.payload.find("hunter2"), std::string::npos) << e.payload;
  }
}

TEST(Request, BodyCutShortIsAReadFailure) {
  // A raw server that promises 100 bytes, sends 10 and hangs up.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789";
    (void)::send(c, reply.data(), reply.size(), 0);
    ::close(c);
  });
  Fixture f;
  f.app->setApiBase("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto r = api::get(*f.app, "/cut", "");
  server.join();
  ::close(lfd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.logged("ERROR ← GET /cut: failed to read body: " + r.error().text()))
      << ::testing::PrintToString(f.logLines());
}

// ------------------------------------------------------------------ automatic token refresh

TEST(Refresh, A401IsRefreshedOnceAndRetried) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "new");
  std::atomic<bool> lockFree{false}, inFlightSeen{false};
  f.server.on("POST", "/api/v1/auth/refresh", [&](const RecordedRequest&) {
    // The refresh state's lock is free while the refresh call is on the wire.
    if (f.app->refreshMu.try_lock()) {
      lockFree = true;
      inFlightSeen = f.app->refreshInFlight;
      f.app->refreshMu.unlock();
    }
    return envelope(authReply("new", "r2"));
  });

  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), R"(OK: {"ok":true})");
  EXPECT_TRUE(lockFree);
  EXPECT_TRUE(inFlightSeen);
  EXPECT_FALSE(f.app->refreshInFlight);

  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(reqs[1].path, "/api/v1/auth/refresh");
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"r1"})");
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer new");

  auto events = f.shell.eventsNamed("auth:token-refreshed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"access_token":"new","refresh_token":"r2"})");
  EXPECT_EQ(readText(f.tokenFile()), R"({"access_token":"new","refresh_token":"r2"})");

  std::vector<std::string> want = {
      "HTTP → GET /me",
      "AUTH Access token expired, attempting auto-refresh...",
      "HTTP → POST /auth/refresh",
      "DEBUG Unwrapped API envelope for /auth/refresh",
      "INFO Tokens saved to disk",
      "AUTH Token auto-refreshed successfully, notified frontend",
      "HTTP ↻ Retrying GET /me with refreshed token",
      "HTTP → GET /me",
      "DEBUG Unwrapped API envelope for /me",
  };
  std::vector<std::string> got;
  for (const auto& l : f.logLines())
    if (!l.starts_with("HTTP ← ") && l != "INFO Tokens loaded from disk" &&
        l != "ERROR API error: [UNAUTHORIZED] Token expired")
      got.push_back(l);
  EXPECT_EQ(got, want);
  for (const char* secret : {"r1", "r2"}) EXPECT_FALSE(f.anyLogContains(secret)) << secret;
}

TEST(Refresh, ASecond401IsTheAnswer) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "never");
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("new", "r2")));
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), "Token expired");
  EXPECT_EQ(f.server.count("GET", "/api/v1/me"), 2u);
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);
}

TEST(Refresh, NotTriedForAuthPathsOrWithoutToken) {
  struct Case {
    std::string path, token;
  } cases[] = {{"/auth/logout", "old"}, {"/auth/", "old"}, {"/me", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " '" + c.token + "'");
    Fixture f;
    writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
    f.server.otherwise(
        [](const RecordedRequest&) { return zv::testing::apiError(401, "UNAUTHORIZED", "Token expired"); });
    EXPECT_EQ(errorOf(api::get(*f.app, c.path, c.token)), "Token expired");
    EXPECT_EQ(f.server.requests().size(), 1u);
    EXPECT_FALSE(f.anyLogContains("refresh"));
  }
}

TEST(Refresh, NothingToRefreshWithLeavesTheFirst401) {
  struct Case {
    std::string file;  // empty: no token file
    std::string wantLog;
  } cases[] = {
      {"", "AUTH No refresh token available for auto-refresh"},
      {R"({"access_token":"old","refresh_token":""})", "AUTH No refresh token available for auto-refresh"},
      {"not json", "AUTH No refresh token available for auto-refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Fixture f;
    if (!c.file.empty()) writeTokens(f, c.file);
    protectedRoute(f, "/me", "new");
    EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), "Token expired");
    EXPECT_TRUE(f.logged(c.wantLog));
    EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 0u);
    EXPECT_EQ(f.server.count("GET", "/api/v1/me"), 1u);
    EXPECT_FALSE(f.app->refreshInFlight);
  }
}

// The layer renews through whatever hook start-up installed: here one that is not the account area's.
TEST(Refresh, RunsThroughTheInstalledHook) {
  Fixture f;
  std::vector<std::string> calls;
  f.app->tokenRefresh.load = [&](App&) {
    calls.push_back("load");
    return std::optional<StoredTokens>(StoredTokens{"old", "r1"});
  };
  f.app->tokenRefresh.renew = [&](App&, const std::string& refreshToken) -> Result<StoredTokens> {
    calls.push_back("renew " + refreshToken);
    return StoredTokens{"new", "r2"};
  };
  f.app->tokenRefresh.save = [&](App&, const StoredTokens& pair) -> Result<void> {
    calls.push_back("save " + pair.accessToken + " " + pair.refreshToken);
    return fail("disk full");
  };
  protectedRoute(f, "/me", "new");
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), R"(OK: {"ok":true})");
  EXPECT_EQ(calls, (std::vector<std::string>{"load", "renew r1", "save new r2"}));
  EXPECT_TRUE(f.logged("ERROR Failed to save refreshed tokens: disk full"));
  auto events = f.shell.eventsNamed("auth:token-refreshed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"access_token":"new","refresh_token":"r2"})");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 0u);
}

TEST(Refresh, WithoutAnInstalledHookThe401IsTheAnswer) {
  Fixture f;
  f.app->tokenRefresh = {};
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "new");
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("new", "r2")));
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), "Token expired");
  EXPECT_TRUE(f.logged("AUTH No refresh token available for auto-refresh"));
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 0u);
}

TEST(Refresh, AFailedRefreshLeavesTheFirst401) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "new");
  f.server.on("POST", "/api/v1/auth/refresh", zv::testing::apiError(401, "INVALID", "Refresh token revoked"));
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), "Token expired");
  EXPECT_TRUE(f.logged("ERROR Token auto-refresh failed: Refresh token revoked"));
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_TRUE(f.shell.eventsNamed("auth:token-refreshed").empty());
  EXPECT_FALSE(f.app->refreshInFlight);
  // A failed refresh opens no recent-refresh window: the next 401 tries again.
  EXPECT_EQ(f.app->lastRefreshedAt, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), "Token expired");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 2u);
}

TEST(Refresh, ASaveFailureDoesNotStopTheRefresh) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "new");
  f.server.on("POST", "/api/v1/auth/refresh", [&](const RecordedRequest&) {
    // The token file turns into a directory, so the new pair cannot replace it.
    std::filesystem::remove(f.tokenFile());
    std::filesystem::create_directories(f.tokenFile() + "/x");
    return envelope(authReply("new", "r2"));
  });
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), R"(OK: {"ok":true})");
  EXPECT_TRUE(f.anyLogContains("ERROR Failed to save tokens: "));
  EXPECT_TRUE(f.anyLogContains("ERROR Failed to save refreshed tokens: "));
  EXPECT_EQ(f.shell.eventsNamed("auth:token-refreshed").size(), 1u);
}

TEST(Refresh, WithinFiveSecondsTheStoredTokenIsReused) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "new");
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("new", "r2")));
  ASSERT_TRUE(api::get(*f.app, "/me", "old"));
  ASSERT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);

  // Another caller still holding the old token: no second refresh, the stored token is used.
  f.app->clearLogs();
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "old")), R"(OK: {"ok":true})");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_TRUE(f.logged("AUTH Using recently refreshed token from disk"));
  EXPECT_EQ(f.shell.eventsNamed("auth:token-refreshed").size(), 1u);

  // Even when the stored token is itself rejected, the window starts no refresh.
  protectedRoute(f, "/me", "newer");
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "new")), "Token expired");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);

  // Five seconds on, the window is closed (strictly less than 5 s counts as recent).
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("newer", "r3")));
  {
    std::lock_guard lock(f.app->refreshMu);
    f.app->lastRefreshedAt = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  }
  EXPECT_EQ(errorOf(api::get(*f.app, "/me", "new")), R"(OK: {"ok":true})");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 2u);
  EXPECT_EQ(readText(f.tokenFile()), R"({"access_token":"newer","refresh_token":"r3"})");
}

TEST(Refresh, ConcurrentExpiredCallsShareOneRefresh) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  // Both calls meet their 401 together: the first two requests wait for each other.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  f.server.on("GET", "/api/v1/me", [&](const RecordedRequest& r) {
    if (r.header("Authorization") == "Bearer new") return envelope(R"({"ok":true})");
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    return zv::testing::apiError(401, "UNAUTHORIZED", "Token expired");
  });
  f.server.on("POST", "/api/v1/auth/refresh", envelope(authReply("new", "r2")));

  Result<std::string> results[2];
  std::thread a([&] { results[0] = api::get(*f.app, "/me", "old"); });
  std::thread b([&] { results[1] = api::get(*f.app, "/me", "old"); });
  a.join();
  b.join();
  EXPECT_EQ(errorOf(results[0]), R"(OK: {"ok":true})");
  EXPECT_EQ(errorOf(results[1]), R"(OK: {"ok":true})");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(f.shell.eventsNamed("auth:token-refreshed").size(), 1u);
  EXPECT_EQ(f.countLogged("HTTP ↻ Retrying GET /me with refreshed token"), 2u);
}

TEST(Refresh, ACallerWaitingOnASlowRefreshTakesWhatIsStored) {
  Fixture f;
  writeTokens(f, R"({"access_token":"old","refresh_token":"r1"})");
  protectedRoute(f, "/me", "new");
  std::mutex mu;
  std::condition_variable cv;
  bool refreshStarted = false, release = false;
  f.server.on("POST", "/api/v1/auth/refresh", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    refreshStarted = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return envelope(authReply("new", "r2"));
  });

  Result<std::string> leader;
  std::thread a([&] { leader = api::get(*f.app, "/me", "old"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return refreshStarted; }));
  }
  // The refresh is still on the wire: this caller waits 500 ms, then retries with the old token.
  auto start = std::chrono::steady_clock::now();
  auto waiter = api::get(*f.app, "/me", "old");
  auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  EXPECT_EQ(errorOf(waiter), "Token expired");
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_EQ(errorOf(leader), R"(OK: {"ok":true})");
  EXPECT_EQ(f.server.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(f.server.count("GET", "/api/v1/me"), 4u);
}
