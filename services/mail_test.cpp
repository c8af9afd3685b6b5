// The mail bridge against loopback servers: the platform (access data) and a stand-in JMAP server (the
// relay's request as it arrives, its answer, its refusals), and, where Cyrus can run, a real JMAP server.
#include "services/mail.h"

#include <cstdio>
#include <filesystem>
#include <map>

#include "api/testing/api_fixture.h"
#include "core/text.h"

using namespace zv;
using zv::test::Case;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

// Adds a second loopback server that plays the mail server, next to the fixture's platform server.
struct MailFixture : zv::test::BindingFixture {
  zv::testing::TestServer jmap;  // stands in for the mail server

  // The platform hands out the stand-in's address, as the mail view's first call fetches it.
  void handOut(const std::string& jmapURL) {
    // The platform route carries the "/api/v1" prefix. The reply names the given address as
    // "jmap_url".
    server.on("GET", "/api/v1/mail/jmap-token",
              envelope(R"({"jmap_url":")" + jmapURL + R"(","mail_address":"ann@zavik.test","password":"pw"})"));
    // This call is what puts the address's origin on the allowed servers for this App; the result
    // must begin with the jmap_url member.
    ASSERT_EQ(call("GetMailCredentials", R"(["tok"])").substr(0, 13), R"({"jmap_url":")");
    // Later assertions then see only the relay's own log lines and requests.
    app->clearLogs();
    server.clearRequests();
  }

  std::string proxy(const std::string& base, const std::string& path, const std::string& method,
                    const std::string& auth, const std::string& body) {
    // The arguments go through json::dump, so values containing quotes, CR, LF or NUL reach the
    // binding intact.
    json::Value args = json::Value::array({base, path, method, auth, body});
    return call("JmapProxy", json::dump(args));
  }
};

}  // namespace

// The access data is handed back whole, and provisioning posts an empty object.
TEST_F(MailFixture, AccessDataBindings) {
  const std::string creds = R"({"jmap_url":"http://127.0.0.1:9","mail_address":"ann@zavik.test","password":"pw"})";
  run(std::vector<Case>{
      {"credentials",
       "GetMailCredentials",
       R"(["tok"])",
       "GET",
       "/mail/jmap-token",
       envelope(creds),
       "/mail/jmap-token",
       "",
       creds,
       {"API Fetching mail JMAP credentials"}},
      {"not provisioned keeps the platform's words",
       "GetMailCredentials",
       R"(["tok"])",
       "GET",
       "/mail/jmap-token",
       apiError(404, "NOT_FOUND", "Mailbox not provisioned"),
       "/mail/jmap-token",
       "",
       "ERROR: Mailbox not provisioned",
       {"API Fetching mail JMAP credentials", "ERROR API error: [NOT_FOUND] Mailbox not provisioned",
        "ERROR Failed to get mail credentials: Mailbox not provisioned"}},
      {"provision posts an empty object",
       "ProvisionMailbox",
       R"(["tok"])",
       "POST",
       "/mail/provision",
       envelope(creds),
       "/mail/provision",
       "{}",
       creds,
       {"API Provisioning mailbox"}},
      {"provision failure",
       "ProvisionMailbox",
       R"(["tok"])",
       "POST",
       "/mail/provision",
       apiError(503, "MAIL_UNAVAILABLE", "mail server down"),
       "/mail/provision",
       "{}",
       "ERROR: mail server down",
       {"API Provisioning mailbox", "ERROR API error: [MAIL_UNAVAILABLE] mail server down",
        "ERROR Failed to provision mailbox: mail server down"}},
  });
}

TEST_F(MailFixture, RelaysRequestsUnchangedAndAnswersTheServersBody) {
  // Handed out with a trailing slash. The origin ignores the path, so the bare base used by the
  // rows is allowed too.
  handOut(jmap.url() + "/");
  struct Row {
    std::string label, base, path, method, auth, body;
    Reply reply;
    std::string target, sentMethod, want;
  };
  const std::string u = jmap.url();
  const std::string session = R"({"accounts":{"ann@zavik.test":{}}})";
  // Repeated trailing slashes on the base collapse, and each header appears only when its value is
  // non-empty. Path and query pass through unchanged, and an empty method is sent as GET. 399 is a
  // success, while 401 and 500 become "JMAP <status>: <body>". Successful results are JSON strings
  // because JmapProxy returns text.
  for (const auto& r : std::vector<Row>{
           {"slashes collapse to one, no body, no content type", u + "///", "/jmap/session", "GET", "Basic YW5uOnB3",
            "", Reply{200, session}, "/jmap/session", "GET", json::quoteString(session)},
           {"body with content type, no authorization", u, "/jmap/", "POST", "", R"({"using":[],"methodCalls":[]})",
            Reply{200, R"({"methodResponses":[]})"}, "/jmap/", "POST", json::quoteString(R"({"methodResponses":[]})")},
           {"path and query as given", u + "/", "/jmap/download/a%40b/G1/x.txt?accept=text%2Fplain", "GET", "Basic x",
            "", Reply{200, "plain bytes", "text/plain"}, "/jmap/download/a%40b/G1/x.txt?accept=text%2Fplain", "GET",
            json::quoteString("plain bytes")},
           {"an empty method is GET", u, "/jmap/", "", "", "", Reply{200, "{}"}, "/jmap/", "GET",
            json::quoteString("{}")},
           {"399 is an answer", u, "/jmap/", "PUT", "Bearer t", "{}", Reply{399, "odd but fine"}, "/jmap/", "PUT",
            json::quoteString("odd but fine")},
           {"401 carries status and body", u, "/jmap/session", "GET", "Basic bad", "",
            Reply{401, "Authentication failed", "text/html"}, "/jmap/session", "GET",
            "ERROR: JMAP 401: Authentication failed"},
           {"500 too", u, "/jmap/", "POST", "Basic x", "{}", Reply{500, R"({"type":"serverFail"})"}, "/jmap/", "POST",
            R"(ERROR: JMAP 500: {"type":"serverFail"})"},
       }) {
    SCOPED_TRACE(r.label);
    app->clearLogs();
    jmap.clearRequests();
    // Every request this row sends to the mail server gets the row's reply.
    jmap.otherwise([&](const zv::testing::RecordedRequest&) { return r.reply; });
    EXPECT_EQ(proxy(r.base, r.path, r.method, r.auth, r.body), r.want);
    auto reqs = jmap.requests();
    // Exactly one request per call, so the relay neither retries nor follows anything.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, r.sentMethod);
    EXPECT_EQ(reqs[0].target, r.target);
    EXPECT_EQ(reqs[0].body, r.body);
    EXPECT_EQ(reqs[0].hasHeader("Authorization"), !r.auth.empty());
    EXPECT_EQ(reqs[0].header("Authorization"), r.auth);
    EXPECT_EQ(reqs[0].hasHeader("Content-Type"), !r.body.empty());
    EXPECT_EQ(reqs[0].header("Content-Type"), r.body.empty() ? "" : "application/json");
    // No cookie reaches the mail server, and neither does the platform access token that the
    // binding was called with.
    EXPECT_FALSE(reqs[0].header("Cookie").size() || reqs[0].header("Authorization").starts_with("Bearer tok"));
    // The expected log joins the base and path as given, minus the base's trailing slashes. It
    // uses the page's method, so an empty method logs as empty even though GET is sent.
    const std::string shown = u + r.path;
    const std::string m = r.method;
    // The size logged is the reply body's byte count.
    auto size = r.reply.body.size();
    EXPECT_EQ(bindingLogLines(), (std::vector<std::string>{
                                     "JMAP → " + m + " " + shown,
                                     "JMAP ← " + m + " " + shown + " [" + std::to_string(r.reply.status) + "] (" +
                                         std::to_string(size) + " bytes)",
                                 }));
  }
  // Nothing of the platform's session reaches the mail server.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(MailFixture, RefusesAddressesAndValuesThePlatformDidNotGive) {
  // A second server that is never handed out, so no request may reach it.
  zv::testing::TestServer other;  // a server the page names, never handed out
  // Before any access data was fetched, no address is the mail server.
  EXPECT_EQ(proxy(jmap.url(), "/jmap/", "GET", "", ""),
            "ERROR: JMAP proxy refused " + *jmapOrigin(jmap.url()) + ": not the mail server the platform gave (403)");
  handOut(jmap.url());
  const auto port = std::to_string(jmap.port());
  struct Row {
    std::string label, base, path, method, auth, want;
  };
  // https on the same port differs only in scheme and so in origin. "0/jmap/" appended to a base
  // that ends in the port number changes the port. A leading '@' turns the base's host into
  // user-info, and a backslash is refused the same way. The method, header and line-break rows are
  // refused by jmapRequest. Rows with an empty want only require some error.
  for (const auto& r : std::vector<Row>{
           {"another server", other.url(), "/jmap/", "GET", "",
            "JMAP proxy refused " + *jmapOrigin(other.url()) + ": not the mail server the platform gave (403)"},
           {"https on the same port", "https://127.0.0.1:" + port, "/jmap/", "GET", "", "JMAP proxy refused https://"},
           {"a path that moves the port", jmap.url(), "0/jmap/", "GET", "", ""},
           {"a path that adds user-info", jmap.url(), "@" + other.url().substr(7) + "/jmap/", "GET", "",
            "user-info in the address"},
           {"a backslash in the authority", jmap.url(), "\\@evil.test/", "GET", "", "user-info in the address"},
           {"line break in the authorization", jmap.url(), "/jmap/", "GET", "Basic x\r\nX-Injected: 1",
            "invalid header field value for \"Authorization\""},
           {"NUL in the authorization", jmap.url(), "/jmap/", "GET", std::string("Basic x\0y", 9),
            "invalid header field value for \"Authorization\""},
           {"a method that is a request line", jmap.url(), "/jmap/", "GET /x HTTP/1.1\r\nHost: a", "",
            "invalid method"},
           {"a path with a line break", jmap.url(), "/jmap/\r\nX-Injected: 1", "GET", "", "control character"},
           {"an address without scheme keeps the parser's error", "127.0.0.1:" + port, "/jmap/", "GET", "",
            "missing scheme"},
           {"another scheme", "file:///etc", "/passwd", "GET", "", ""},
       }) {
    SCOPED_TRACE(r.label);
    jmap.clearRequests();
    other.clearRequests();
    auto got = proxy(r.base, r.path, r.method, r.auth, "");
    // Every refusal reaches the page as an error, and no request arrives at either server.
    EXPECT_TRUE(got.starts_with("ERROR: ")) << got;
    EXPECT_NE(got.find(r.want), std::string::npos) << got;
    EXPECT_EQ(jmap.requests().size(), 0u);
    EXPECT_EQ(other.requests().size(), 0u);
  }
}

TEST_F(MailFixture, TransportFailureIsLoggedAndReturned) {
  // Allowed directly so that the request passes the allow check and can fail only when it is sent.
  allowMailServer(*app, "http://127.0.0.1:1");  // nothing listens there
  auto got = proxy("http://127.0.0.1:1", "/jmap/", "POST", "Basic x", "{}");
  ASSERT_TRUE(got.starts_with("ERROR: ")) << got;
  auto lines = bindingLogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "JMAP → POST http://127.0.0.1:1/jmap/");
  // The logged error equals the returned one after its "ERROR: " prefix of seven characters.
  EXPECT_EQ(lines[1], "ERROR JMAP proxy error: " + got.substr(7));
}

// ---------------------------------------------------------------- through a real Cyrus

namespace {

// Collects the command's standard output through popen. status receives pclose's raw return. When
// popen fails, the output is empty and status is left as the caller set it.
std::string shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// Drives the script named by ZV_CYRUS_SCRIPT with check, start, stop and adduser. skip holds the
// reason the server cannot be used, and the test then skips rather than fails.
struct Cyrus {
  std::string dir;
  std::map<std::string, std::string> env;
  std::string skip;
  Cyrus() {
    int rc = 0;
    auto why = shell(std::string(ZV_CYRUS_SCRIPT) + " check 2>&1", &rc);
    if (rc != 0) {
      skip = "Cyrus cannot run here: " + why;
      return;
    }
    // A directory per process, so concurrent test processes do not share one server.
    dir = (std::filesystem::temp_directory_path() / ("zv-cyrus-" + std::to_string(::getpid()))).string();
    auto out = shell(std::string(ZV_CYRUS_SCRIPT) + " start " + dir + " 2>&1", &rc);
    if (rc != 0) {
      skip = "Cyrus did not start: " + out;
      return;
    }
    // Each "KEY=VALUE" line of the start output goes into env, split at the first '='. Lines
    // without '=' are ignored, and a later duplicate key overwrites an earlier one.
    size_t at = 0;
    while (at < out.size()) {
      auto nl = out.find('\n', at);
      auto line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
  }
  ~Cyrus() {
    // dir is set once the check passed, so stop also runs after a failed start.
    if (!dir.empty()) shell(std::string(ZV_CYRUS_SCRIPT) + " stop " + dir + " >/dev/null 2>&1");
  }
  bool addUser(const std::string& user, const std::string& password) {
    int rc = 0;
    // The password goes to the script on its standard input.
    shell("echo '" + password + "' | " + ZV_CYRUS_SCRIPT + " adduser " + dir + " " + user + " 2>&1", &rc);
    return rc == 0;
  }
};

// Basic credentials: "Basic " followed by the base64 of "user:password".
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + text::base64Encode(user + ":" + password);
}

}  // namespace

// End to end through the relay: fetch the session, get a 401 for a wrong password, find the
// sender's Sent mailbox, send to the second user, then poll that user's mail.
TEST_F(MailFixture, ThroughRealCyrus) {
  Cyrus cyrus;
  if (!cyrus.skip.empty()) GTEST_SKIP() << cyrus.skip;
  ASSERT_TRUE(cyrus.addUser("ann@zavik.test", "ann-pw"));
  ASSERT_TRUE(cyrus.addUser("ben@zavik.test", "ben-pw"));
  const std::string base = cyrus.env["JMAP_URL"];
  handOut(base);
  const auto ann = basic("ann@zavik.test", "ann-pw");

  // A relayed result is a JSON string holding the server's reply text, so it is parsed twice.
  auto decoded = [](const std::string& result) {
    return json::Value::parse(json::Value::parse(result).get<std::string>());
  };
  auto session = proxy(base, "/jmap/", "GET", ann, "");
  ASSERT_FALSE(session.starts_with("ERROR")) << session;
  auto s = decoded(session);
  // The submission capability must be present, since the send step below uses EmailSubmission/set.
  EXPECT_TRUE(s["capabilities"].contains("urn:ietf:params:jmap:submission"));
  EXPECT_TRUE(s["accounts"].contains("ann@zavik.test"));

  auto wrong = proxy(base, "/jmap/", "GET", basic("ann@zavik.test", "nope"), "");
  EXPECT_TRUE(wrong.starts_with("ERROR: JMAP 401: ")) << wrong;

  const std::string using_ =
      R"("using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"])";
  // The Sent mailbox is picked by its "sent" role, because its id is not known in advance.
  auto boxes = decoded(proxy(base, "/jmap/", "POST", ann,
                             "{" + using_ + R"(,"methodCalls":[["Mailbox/get",{"accountId":"ann@zavik.test"},"0"]]})"));
  std::string sent;
  for (const auto& m : boxes["methodResponses"][0][1]["list"])
    if (m["role"] == "sent") sent = m["id"].get<std::string>();
  ASSERT_FALSE(sent.empty());
  // One request creates the draft in the Sent mailbox and submits it. "#draft1" refers to the
  // email created earlier in the same request.
  auto send = proxy(base, "/jmap/", "POST", ann,
                    "{" + using_ + R"(,"methodCalls":[["Email/set",{"accountId":"ann@zavik.test","create":{"draft1":{
      "from":[{"email":"ann@zavik.test"}],"to":[{"email":"ben@zavik.test"}],"subject":"Through the relay",
      "bodyStructure":{"partId":"body1","type":"text/plain"},"bodyValues":{"body1":{"value":"hi"}},
      "mailboxIds":{")" +
                        sent + R"(":true},"keywords":{"$seen":true}}}},"0"],
      ["EmailSubmission/set",{"accountId":"ann@zavik.test","create":{"submission1":{"emailId":"#draft1",
      "identityId":"ann@zavik.test"}}},"1"]]})");
  auto sendReply = decoded(send);
  ASSERT_TRUE(sendReply["methodResponses"][1][1]["created"].contains("submission1")) << send;

  const auto ben = basic("ben@zavik.test", "ben-pw");
  std::string subject;
  // Delivery is asynchronous, so the recipient's mail is polled up to 50 times, 200 ms apart:
  // about ten seconds in all.
  for (int i = 0; i < 50 && subject.empty(); ++i) {
    // Email/get takes its ids from the result of the preceding Email/query by back-reference.
    auto got = decoded(proxy(base, "/jmap/", "POST", ben, "{" + using_ + R"(,"methodCalls":[
      ["Email/query",{"accountId":"ben@zavik.test"},"0"],
      ["Email/get",{"accountId":"ben@zavik.test","#ids":{"resultOf":"0","name":"Email/query","path":"/ids"},
       "properties":["subject"]},"1"]]})"));
    auto& list = got["methodResponses"][1][1]["list"];
    if (!list.empty()) subject = list[0]["subject"].get<std::string>();
    else std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(subject, "Through the relay");
}

// A path from the page never moves the request to another server, even when the base alone is no
// address at all (the rule the relay's fuzz target checks; its finding's input was not kept).
TEST(MailRelay, APathNeverMovesTheRequestToAnotherServer) {
  // A well-formed base and path: the one trailing slash is dropped and the path appended.
  auto ok = zv::jmapRequest("http://127.0.0.1:8080/", "/jmap/", "POST", "Basic x", "{}");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->url, "http://127.0.0.1:8080/jmap/");
  // Each pair forms an address only once path and base are joined. A refusal is acceptable; an
  // accepted request must have the same origin as its base.
  for (auto [base, path] :
       {std::pair{"http://127.0.0.1:", "/jmap"}, {"http://[::1", "/]/jmap"}, {"http://", "/a/jmap"}}) {
    auto r = zv::jmapRequest(base, path, "GET", "", "");
    if (r) {
      EXPECT_EQ(zv::jmapOrigin(base), zv::jmapOrigin(r->url)) << base << path;
    }
  }
}
