// Connector bindings through the registry against a loopback platform: every request, result, event
// and log line; no API key in any log line, event or error; and the browser authorisation end to end
// with the callback sent to the announced loopback address.
#include "connectors/connectors.h"

#include <future>
#include <thread>

#include "api/testing/api_fixture.h"
#include "core/http.h"

using namespace zv;
using namespace std::chrono_literals;
using zv::test::Case;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

// Every key-carrying row sends this key; expectNoKey searches for its tail, so even a partly
// masked copy counts as a leak.
const std::string kKey = "sk-live-SECRET-4242";

// Adds the key-leak check and the connector-event view to the binding fixture; OAuthFixture builds
// on it.
struct ConnectorFixture : zv::test::BindingFixture {
  // No log line, event or result error may carry the key.
  void expectNoKey() {
    // Scans every log line the fixture holds, not only the ones from the latest call.
    for (const auto& l : logLines()) EXPECT_EQ(l.find("SECRET-4242"), std::string::npos) << l;
    // Event payloads are searched as well; a failure message names the offending event.
    for (const auto& e : shell.events()) EXPECT_EQ(e.payload.find("SECRET-4242"), std::string::npos) << e.name;
  }
  // Keeps only events whose name starts with "connector:", each flattened to the name, a space and
  // the payload, so rows can compare plain strings.
  std::vector<std::string> connectorEvents() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name.starts_with("connector:")) out.push_back(e.name + " " + e.payload);
    return out;
  }
};

}  // namespace

// Covers each request binding with a success row and a failure row.
TEST_F(ConnectorFixture, EveryRequestBindingSendsItsRequestLogsAndEmits) {
  struct Row {
    Case c;
    std::vector<std::string> events;
  };
  // One canned 500 reply serves every failure row: the request layer logs it as "ERROR API error:
  // [INTERNAL] boom", then the binding logs its own "Failed to ..." line and the call returns
  // "ERROR: boom".
  const Reply fail = apiError(500, "INTERNAL", "boom");
  const std::string failLine = "ERROR API error: [INTERNAL] boom";
  // Each row pairs a Case with the connector events it should emit. No failure row expects an
  // event, so events follow only an accepted request. The empty-key row shows that an empty key is
  // still sent and still emits connector:connected. The last row sends ids "../w" and "a/b c",
  // which must arrive as single escaped segments "..%2Fw" and "a%2Fb%20c", while the log line and
  // the event keep the raw ids.
  std::vector<Row> rows{
      {{"connectors",
        "GetConnectors",
        R"(["tok"])",
        "GET",
        "/connectors/",
        envelope(R"([{"slug":"github"}])"),
        "/connectors/",
        "",
        R"([{"slug":"github"}])",
        {"API Fetching connectors..."}},
       {}},
      {{"connectors fail",
        "GetConnectors",
        R"(["tok"])",
        "GET",
        "/connectors/",
        fail,
        "/connectors/",
        "",
        "ERROR: boom",
        {"API Fetching connectors...", failLine, "ERROR Failed to fetch connectors: boom"}},
       {}},
      {{"my connections",
        "GetMyConnections",
        R"(["tok"])",
        "GET",
        "/connectors/connections/",
        envelope("[]"),
        "/connectors/connections/",
        "",
        "[]",
        {"API Fetching my connections..."}},
       {}},
      {{"my connections fail",
        "GetMyConnections",
        R"(["tok"])",
        "GET",
        "/connectors/connections/",
        fail,
        "/connectors/connections/",
        "",
        "ERROR: boom",
        {"API Fetching my connections...", failLine, "ERROR Failed to fetch connections: boom"}},
       {}},
      {{"save key",
        "SaveConnectorAPIKey",
        R"(["tok","openai",")" + kKey + R"("])",
        "POST",
        "/connectors/openai/connect",
        envelope(R"({"id":"c1"})"),
        "/connectors/openai/connect",
        R"({"api_key":")" + kKey + R"("})",
        R"({"id":"c1"})",
        {"API Saving API key for connector openai..."}},
       {R"(connector:connected {"slug":"openai"})"}},
      {{"save empty key",
        "SaveConnectorAPIKey",
        R"(["tok","openai",""])",
        "POST",
        "/connectors/openai/connect",
        envelope(R"({"id":"c1"})"),
        "/connectors/openai/connect",
        R"({"api_key":""})",
        R"({"id":"c1"})",
        {"API Saving API key for connector openai..."}},
       {R"(connector:connected {"slug":"openai"})"}},
      {{"save key rejected",
        "SaveConnectorAPIKey",
        R"(["tok","openai",")" + kKey + R"("])",
        "POST",
        "/connectors/openai/connect",
        apiError(422, "INVALID_KEY", "API key rejected"),
        "/connectors/openai/connect",
        R"({"api_key":")" + kKey + R"("})",
        "ERROR: API key rejected",
        {"API Saving API key for connector openai...", "ERROR API error: [INVALID_KEY] API key rejected",
         "ERROR Failed to save API key for openai: API key rejected"}},
       {}},
      {{"grant",
        "GrantAgentConnectorAccess",
        R"(["tok","b1","c1"])",
        "POST",
        "/bots/b1/connectors/",
        envelope(R"({"id":"p1"})"),
        "/bots/b1/connectors/",
        R"({"connection_id":"c1"})",
        R"({"id":"p1"})",
        {"API Granting connector access to bot b1 for connection c1", "API Connector access granted for bot b1"}},
       {}},
      {{"grant fail",
        "GrantAgentConnectorAccess",
        R"(["tok","b1","c1"])",
        "POST",
        "/bots/b1/connectors/",
        fail,
        "/bots/b1/connectors/",
        R"({"connection_id":"c1"})",
        "ERROR: boom",
        {"API Granting connector access to bot b1 for connection c1", failLine,
         "ERROR Failed to grant connector access: boom"}},
       {}},
      {{"revoke",
        "RevokeAgentConnectorAccess",
        R"(["tok","b1","p1"])",
        "DELETE",
        "/bots/b1/connectors/p1",
        envelope("null"),
        "/bots/b1/connectors/p1",
        "",
        "null",
        {"API Revoking connector access for bot b1, permission p1", "API Connector access revoked for bot b1"}},
       {}},
      {{"revoke fail",
        "RevokeAgentConnectorAccess",
        R"(["tok","b1","p1"])",
        "DELETE",
        "/bots/b1/connectors/p1",
        fail,
        "/bots/b1/connectors/p1",
        "",
        "ERROR: boom",
        {"API Revoking connector access for bot b1, permission p1", failLine,
         "ERROR Failed to revoke connector access: boom"}},
       {}},
      {{"disconnect",
        "DisconnectConnector",
        R"(["tok","c1"])",
        "DELETE",
        "/connectors/connections/c1",
        envelope("null"),
        "/connectors/connections/c1",
        "",
        "null",
        {"API Disconnecting connection c1..."}},
       {R"(connector:disconnected {"connection_id":"c1"})"}},
      {{"disconnect fail",
        "DisconnectConnector",
        R"(["tok","c1"])",
        "DELETE",
        "/connectors/connections/c1",
        fail,
        "/connectors/connections/c1",
        "",
        "ERROR: boom",
        {"API Disconnecting connection c1...", failLine, "ERROR Failed to disconnect: boom"}},
       {}},
      {{"workspace connectors",
        "GetWorkspaceConnectors",
        R"(["tok","w1"])",
        "GET",
        "/workspaces/w1/connectors/",
        envelope("[]"),
        "/workspaces/w1/connectors/",
        "",
        "[]",
        {"API Fetching workspace connectors for w1..."}},
       {}},
      {{"workspace connectors fail",
        "GetWorkspaceConnectors",
        R"(["tok","w1"])",
        "GET",
        "/workspaces/w1/connectors/",
        fail,
        "/workspaces/w1/connectors/",
        "",
        "ERROR: boom",
        {"API Fetching workspace connectors for w1...", failLine, "ERROR Failed to fetch workspace connectors: boom"}},
       {}},
      {{"workspace key",
        "SaveWorkspaceConnectorAPIKey",
        R"(["tok","w1","linear",")" + kKey + R"("])",
        "POST",
        "/workspaces/w1/connectors/linear/connect",
        envelope(R"({"id":"wc1"})"),
        "/workspaces/w1/connectors/linear/connect",
        R"({"api_key":")" + kKey + R"("})",
        R"({"id":"wc1"})",
        {"API Saving workspace API key for connector linear..."}},
       {R"(connector:workspace-connected {"slug":"linear","workspace_id":"w1"})"}},
      {{"workspace key fail",
        "SaveWorkspaceConnectorAPIKey",
        R"(["tok","w1","linear",")" + kKey + R"("])",
        "POST",
        "/workspaces/w1/connectors/linear/connect",
        fail,
        "/workspaces/w1/connectors/linear/connect",
        R"({"api_key":")" + kKey + R"("})",
        "ERROR: boom",
        {"API Saving workspace API key for connector linear...", failLine,
         "ERROR Failed to save workspace API key for linear: boom"}},
       {}},
      {{"workspace disconnect",
        "DisconnectWorkspaceConnector",
        R"(["tok","w1","wc1"])",
        "DELETE",
        "/workspaces/w1/connectors/wc1",
        envelope("null"),
        "/workspaces/w1/connectors/wc1",
        "",
        "null",
        {"API Disconnecting workspace connection wc1..."}},
       {R"(connector:workspace-disconnected {"connection_id":"wc1","workspace_id":"w1"})"}},
      {{"workspace disconnect fail",
        "DisconnectWorkspaceConnector",
        R"(["tok","w1","wc1"])",
        "DELETE",
        "/workspaces/w1/connectors/wc1",
        fail,
        "/workspaces/w1/connectors/wc1",
        "",
        "ERROR: boom",
        {"API Disconnecting workspace connection wc1...", failLine,
         "ERROR Failed to disconnect workspace connector: boom"}},
       {}},
      {{"ssh key",
        "GetSSHKey",
        R"(["tok"])",
        "GET",
        "/connectors/ssh-key/",
        envelope(R"({"public_key":"ssh-ed25519 AAAA"})"),
        "/connectors/ssh-key/",
        "",
        R"({"public_key":"ssh-ed25519 AAAA"})",
        {"API Fetching SSH key..."}},
       {}},
      {{"ssh key fail",
        "GetSSHKey",
        R"(["tok"])",
        "GET",
        "/connectors/ssh-key/",
        fail,
        "/connectors/ssh-key/",
        "",
        "ERROR: boom",
        {"API Fetching SSH key...", failLine, "ERROR Failed to fetch SSH key: boom"}},
       {}},
      {{"regenerate",
        "RegenerateSSHKey",
        R"(["tok"])",
        "POST",
        "/connectors/ssh-key/regenerate",
        envelope(R"({"public_key":"ssh-ed25519 BBBB"})"),
        "/connectors/ssh-key/regenerate",
        "",
        R"({"public_key":"ssh-ed25519 BBBB"})",
        {"API Regenerating SSH key..."}},
       {}},
      {{"regenerate fail",
        "RegenerateSSHKey",
        R"(["tok"])",
        "POST",
        "/connectors/ssh-key/regenerate",
        fail,
        "/connectors/ssh-key/regenerate",
        "",
        "ERROR: boom",
        {"API Regenerating SSH key...", failLine, "ERROR Failed to regenerate SSH key: boom"}},
       {}},
      {{"status",
        "GetConnectionStatus",
        R"(["tok","c1"])",
        "GET",
        "/connectors/connections/c1/status",
        envelope(R"({"status":"active"})"),
        "/connectors/connections/c1/status",
        "",
        R"({"status":"active"})",
        {"API Checking connection status c1..."}},
       {}},
      {{"status fail",
        "GetConnectionStatus",
        R"(["tok","c1"])",
        "GET",
        "/connectors/connections/c1/status",
        fail,
        "/connectors/connections/c1/status",
        "",
        "ERROR: boom",
        {"API Checking connection status c1...", failLine, "ERROR Failed to get connection status: boom"}},
       {}},
      {{"ids are single path segments",
        "DisconnectWorkspaceConnector",
        R"(["tok","../w","a/b c"])",
        "DELETE",
        "/workspaces/../w/connectors/a/b c",
        envelope("null"),
        "/workspaces/..%2Fw/connectors/a%2Fb%20c",
        "",
        "null",
        {"API Disconnecting workspace connection a/b c..."}},
       {R"(connector:workspace-disconnected {"connection_id":"a/b c","workspace_id":"../w"})"}},
  };
  for (const auto& row : rows) {
    // Cleared per row so connectorEvents shows only this row's events.
    shell.clearEvents();
    run(row.c);
    // Labels the checks below with the row.
    SCOPED_TRACE(row.c.label);
    EXPECT_EQ(connectorEvents(), row.events);
    // Runs after every row, including the ones that send no key, so a leak from an earlier row is
    // still caught.
    expectNoKey();
  }
}

// ---------------------------------------------------------------- the browser authorisation

namespace {

// Plays the browser for the authorisation flow: answers the start request, reads the announced
// redirect address and sends callbacks to it.
struct OAuthFixture : ConnectorFixture {
  // The platform answers the start with an authorisation page; the test plays the browser.
  void platformStarts(std::string url = "https://auth.example.test/authorize?x=1") {
    // The start reply carries the page url and a state; the tests check that the browser was asked
    // to open exactly this url.
    server.on("POST", "/api/v1/connectors/github/connect", envelope(R"({"url":")" + url + R"(","state":"st1"})"));
  }
  // Reads redirect_uri from the first recorded start request; the parse does not throw, and a body
  // that is not an object, or no such request at all, gives "".
  std::string redirectURI() {
    for (const auto& r : server.requests())
      if (r.path == "/api/v1/connectors/github/connect") {
        auto v = json::Value::parse(r.body, nullptr, false);
        return v.is_object() ? v.value("redirect_uri", "") : "";
      }
    return "";
  }
  // Waits until the browser was asked to open one more page than `before`.
  bool waitForBrowser(size_t before = 0, std::chrono::milliseconds limit = 5s) {
    // Polls the shell every 5ms against a steady-clock deadline and returns false at the limit, so
    // ASSERT fails instead of the test hanging.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (shell.openedURLs().size() > before) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Sends the query to the announced redirect address without following redirects, so the
  // listener's own status is seen; -1 means the request failed, which the tests use to show that
  // the listener is closed.
  int callback(const std::string& query) {
    http::Client c(http::ClientOptions{.timeout = 5000ms, .followRedirects = false});
    auto r = c.send(http::Request{.url = redirectURI() + "?" + query});
    return r ? r->status : -1;
  }
  // Runs the flow on its own thread because it blocks until a callback, a cancel or the wait
  // timing out; the timings are wait, settle and header timeout, 5s, 50ms and 2s by default.
  std::future<Result<ConnectorCallback>> start(ConnectorFlowTimings t = {5s, 50ms, 2s}) {
    return std::async(std::launch::async, [this, t] { return connectConnectorOAuth(*app, "tok", "github", t); });
  }
};

}  // namespace

// Each outcome of the browser authorisation, driven end to end through the loopback listener.
TEST_F(OAuthFixture, OutcomesOfTheBrowserAuthorisation) {
  struct Row {
    std::string label;
    std::vector<std::string> callbacks;  // sent in turn once the browser was asked to open the page
    bool cancel;
    std::string want;  // JSON of the result or "ERROR: ..."
    std::vector<std::string> events;
    std::string successLog;  // "" = none
  };
  // In "first complete callback wins", the callback carries no connector, so the result's
  // connector is empty, yet the event's slug is github; the event takes the slug that was
  // requested. A refused or incomplete callback emits nothing; the incomplete one is answered 400
  // and the flow waits out its 800ms.
  std::vector<Row> rows{
      {"connected",
       {"status=success&connector=github&connection_id=c1"},
       false,
       R"({"connection_id":"c1","connector":"github","error":"","status":"success"})",
       {R"(connector:connected {"connection_id":"c1","slug":"github"})"},
       "API Connector github connected successfully (connection c1)"},
      {"connected without a connection id",
       {"status=success&connector=github"},
       false,
       R"({"connection_id":"","connector":"github","error":"","status":"success"})",
       {R"(connector:connected {"connection_id":"","slug":"github"})"},
       "API Connector github connected successfully (connection )"},
      {"platform refused",
       {"status=error&connector=github&connector_error=access_denied"},
       false,
       "ERROR: connector OAuth failed: access_denied",
       {},
       ""},
      {"incomplete callback, then none: time-out",
       {"connector=github&connection_id=c1"},
       false,
       "ERROR: OAuth flow timed out",
       {},
       ""},
      {"first complete callback wins",
       {"status=success&connection_id=c1", "status=success&connection_id=c2"},
       false,
       R"({"connection_id":"c1","connector":"","error":"","status":"success"})",
       {R"(connector:connected {"connection_id":"c1","slug":"github"})"},
       "API Connector github connected successfully (connection c1)"},
      {"cancelled", {}, true, "ERROR: connector OAuth cancelled", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    shell.clearEvents();
    // Clearing requests makes redirectURI read this row's start request; clearing logs keeps
    // earlier rows' success lines out of the logged checks.
    server.clearRequests();
    app->clearLogs();
    platformStarts();
    // Counted before starting, so waitForBrowser waits for this row's page rather than an earlier
    // one.
    auto opened = shell.openedURLs().size();
    // A short 800ms wait keeps the time-out row quick.
    auto running = start({800ms, 50ms, 2s});
    ASSERT_TRUE(waitForBrowser(opened));
    EXPECT_EQ(shell.openedURLs().back(), "https://auth.example.test/authorize?x=1");
    auto redirect = redirectURI();
    // The port is chosen per flow, so only the scheme, the loopback address and the path are
    // fixed.
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/connector/callback")) << redirect;
    // Callbacks are sent only after the browser was asked to open the page; by then the start
    // request, and with it the redirect address, has been recorded. Their statuses are not checked
    // here.
    for (const auto& q : row.callbacks) callback(q);
    if (row.cancel) {
      // Cancels through the registry with no arguments, as the UI would.
      EXPECT_TRUE(bindings.call(*app, "CancelConnectorOAuth", "[]"));
    }
    // Blocks until the flow ends by callback, time-out or cancel.
    auto r = running.get();
    // A success is compared as the callback's JSON, with fields in their declared order; a failure
    // is compared as "ERROR: " followed by the error text.
    EXPECT_EQ(r ? json::encodeText(*r) : "ERROR: " + r.error().text(), row.want);
    EXPECT_EQ(connectorEvents(), row.events);
    EXPECT_TRUE(logged("API Starting OAuth flow for connector github..."));
    if (!row.successLog.empty()) {
      EXPECT_TRUE(logged(row.successLog));
    }
    // The listener is gone with the flow.
    EXPECT_EQ(callback("status=success"), -1);
    // The lock is free again.
    EXPECT_TRUE(app->oauthMu.try_lock());
    // Released at once so the next row's flow can take the lock.
    app->oauthMu.unlock();
  }
}

// Three ways the flow fails before any callback: the platform refuses the start, the reply cannot
// be parsed, or the browser cannot be opened.
TEST_F(OAuthFixture, StartFailures) {
  // The error text is the platform's message alone; the binding's log line adds the slug.
  server.on("POST", "/api/v1/connectors/github/connect", apiError(404, "NOT_FOUND", "Unknown connector"));
  auto r = start().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unknown connector");
  EXPECT_TRUE(logged("ERROR Failed to initiate connector OAuth for github: Unknown connector"));
  // No page is opened when the start request fails.
  EXPECT_TRUE(shell.openedURLs().empty());

  // A url that is a number, not a string, makes the reply fail to parse.
  server.on("POST", "/api/v1/connectors/github/connect", envelope(R"({"url":42})"));
  r = start().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to parse OAuth response: ")) << r.error().text();

  platformStarts();
  // The shell's browser fails, so the flow fails after the platform has already answered the start
  // request.
  shell.failOpenURL("no browser");
  r = start().get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to open browser: no browser");
  // The listener is closed on this failure path too.
  EXPECT_EQ(callback("status=success"), -1);
  EXPECT_TRUE(connectorEvents().empty());
}

// oauthMu serialises flows: a second flow waits for the lock and sends its start request only
// after the first flow ends.
TEST_F(OAuthFixture, TwoFlowsRunOneAfterTheOther) {
  platformStarts();
  auto first = start({3s, 10ms, 2s});
  ASSERT_TRUE(waitForBrowser());
  // Started while the first flow holds oauthMu.
  auto second = start({3s, 10ms, 2s});
  // After 200ms the second flow would have sent its request if it were not blocked.
  std::this_thread::sleep_for(200ms);
  // The second waits for oauthMu: it has not started its request yet.
  EXPECT_EQ(server.count("POST", "/api/v1/connectors/github/connect"), 1u);
  EXPECT_EQ(callback("status=success&connection_id=one"), 200);
  EXPECT_EQ(first.get()->connectionID, "one");
  // Polls up to 500 times at 5ms, about 2.5s, for the second start request.
  for (int i = 0; i < 500 && server.count("POST", "/api/v1/connectors/github/connect") < 2; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.count("POST", "/api/v1/connectors/github/connect"), 2u);
  std::this_thread::sleep_for(50ms);
  // redirectURI() reads the first recorded start; the second announced a port of its own.
  auto reqs = server.requests();
  // Takes the newest start request, since redirectURI() would return the first flow's address.
  auto second_uri = json::Value::parse(reqs.back().body).value("redirect_uri", "");
  http::Client c;
  // Retries up to 100 times at 20ms, about 2s, until the second listener answers 200.
  for (int i = 0; i < 100; ++i) {
    auto res = c.send(http::Request{.url = second_uri + "?status=success&connection_id=two"});
    if (res && res->status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(second.get()->connectionID, "two");
}
