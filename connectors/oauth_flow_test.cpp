// The connector callback listener on its own: which callbacks end the wait, what each is answered,
// time-out, cancel, and that it can be reached on 127.0.0.1 only.
#include "connectors/oauth_flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/http.h"

using namespace zv;
using namespace std::chrono_literals;
using End = ConnectorCallbackFlow::End;

namespace {

struct Answer {
  int status = 0;
  std::string body;
};

// Returns the status and body, or -1 with the error text when the request itself fails; redirects
// are not followed.
Answer get(const std::string& url) {
  http::Client client(http::ClientOptions{.timeout = 5000ms, .followRedirects = false});
  auto r = client.send(http::Request{.url = url});
  if (!r) return {-1, r.error().text()};
  return {r->status, r->body};
}

// ECONNREFUSED, or 0 when the connection was accepted.
int connectError(const char* ip, int port) {
  // A raw socket, so a refused connection can be told apart from any other failure by its errno.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // errno is read before close, which could change it.
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

// Each row opens a fresh flow, sends its queries in turn, then waits 300ms for the outcome.
TEST(ConnectorFlow, CallbackCases) {
  struct Row {
    std::string label;
    std::vector<std::string> queries;  // each sent to the callback path in turn ("" = no query)
    bool cancel;
    std::vector<int> statuses;
    End end;
    ConnectorCallback result;
  };
  const ConnectorCallback none{};
  // "access%20denied" arrives decoded as "access denied"; rows with status but no connector leave
  // connector empty.
  std::vector<Row> rows{
      {"good callback",
       {"status=success&connector=github&connection_id=c1"},
       false,
       {200},
       End::Result,
       {"c1", "github", "", "success"}},
      {"platform reports an error",
       {"status=error&connector=github&connector_error=access%20denied"},
       false,
       {200},
       End::Result,
       {"", "github", "access denied", "error"}},
      {"success without a connection id",
       {"status=success&connector=notion"},
       false,
       {200},
       End::Result,
       {"", "notion", "", "success"}},
      {"missing parameters never succeed",
       {"connector=github&connection_id=c1", ""},
       false,
       {400, 400},
       End::TimedOut,
       none},
      {"missing, then complete",
       {"connection_id=x", "status=success&connection_id=c2"},
       false,
       {400, 200},
       End::Result,
       {"c2", "", "", "success"}},
      {"second callback changes nothing",
       {"status=success&connection_id=c1", "status=success&connection_id=evil&connector_error=x"},
       false,
       {200, 200},
       End::Result,
       {"c1", "", "", "success"}},
      {"first value of a repeated parameter",
       {"status=success&connection_id=a&connection_id=b"},
       false,
       {200},
       End::Result,
       {"a", "", "", "success"}},
      {"time-out", {}, false, {}, End::TimedOut, none},
      {"cancel", {}, true, {}, End::Cancelled, none},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto flow = ConnectorCallbackFlow::open();
    ASSERT_TRUE(flow) << flow.error().text();
    auto& f = **flow;
    EXPECT_EQ(f.redirectURI(), "http://127.0.0.1:" + std::to_string(f.port()) + "/connector/callback");
    // Each request must send its header within 2s.
    f.serve(2s);
    std::vector<int> statuses;
    for (const auto& q : row.queries) {
      auto a = get(f.redirectURI() + (q.empty() ? "" : "?" + q));
      statuses.push_back(a.status);
      if (a.status == 200) {
        EXPECT_NE(a.body.find("✅ Connected!"), std::string::npos);
        EXPECT_NE(a.body.find("You can close this window."), std::string::npos);
        EXPECT_NE(a.body.find("window.close()"), std::string::npos);
      }
    }
    // Cancelled before the wait, so the wait returns End::Cancelled at once.
    if (row.cancel) f.cancel();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.wait(300ms), row.end);
    if (row.end == End::TimedOut) {
      // The time-out rows must really wait: at least 290ms of the 300ms.
      EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
    }
    EXPECT_EQ(statuses, row.statuses);
    if (row.end == End::Result) {
      ASSERT_TRUE(f.result());
      EXPECT_EQ(*f.result(), row.result);
      // The JSON check compares the recorded result with the expected one field by field.
      EXPECT_EQ(json::encodeText(*f.result()), json::encodeText(row.result));
    } else {
      EXPECT_FALSE(f.result());
    }
    // A callback after a cancel is answered but never becomes the result.
    if (row.cancel) {
      // The late callback still gets the 200 page, but the slot stays empty and every later wait
      // reports Cancelled.
      EXPECT_EQ(get(f.redirectURI() + "?status=success&connection_id=late").status, 200);
      EXPECT_EQ(f.wait(0ms), End::Cancelled);
      EXPECT_FALSE(f.result());
    }
    int port = f.port();
    f.close();
    // After close, a connection to the same port is refused, so the port is released.
    EXPECT_EQ(connectError("127.0.0.1", port), ECONNREFUSED) << "port released";
  }
}

// The encoding follows the field order given in recordFields.
TEST(ConnectorFlow, ResultIsEncodedInDeclaredOrder) {
  EXPECT_EQ(json::encodeText(ConnectorCallback{"c1", "github", "", "success"}),
            R"({"connection_id":"c1","connector":"github","error":"","status":"success"})");
}

TEST(ConnectorFlow, OtherPathsAndAWaitingCallerWokenByACallback) {
  auto flow = ConnectorCallbackFlow::open();
  ASSERT_TRUE(flow);
  auto& f = **flow;
  f.serve();
  std::string base = "http://127.0.0.1:" + std::to_string(f.port());
  // Only the exact callback path is served; another path, or a path below it, gets 404.
  EXPECT_EQ(get(base + "/oauth/callback?status=success").status, 404);
  EXPECT_EQ(get(base + "/connector/callback/x?status=success").status, 404);
  // The callback arrives 100ms into a 10s wait.
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    get(f.redirectURI() + "?status=success&connection_id=c9");
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.wait(10s), End::Result);
  // Returning well under 5s shows that the callback woke the waiter.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  later.join();
  EXPECT_EQ(f.result()->connectionID, "c9");
}

TEST(ConnectorFlow, RefusesToBindAnythingButLoopback) {
  // Any address, a name, an IPv6 wildcard or an empty host is refused, and the message repeats the
  // host as given.
  for (const char* host : {"0.0.0.0", "::", "203.0.113.2", "localhost", ""}) {
    auto flow = ConnectorCallbackFlow::open(host);
    ASSERT_FALSE(flow) << host;
    EXPECT_EQ(flow.error().text(), std::string("callback listener must bind 127.0.0.1, not ") + host);
  }
}

// Run by host/web/netns_test.sh in a namespace where this machine also has 203.0.113.2.
TEST(NetnsConnectorFlow, UnreachableAtTheMachinesOtherAddress) {
  // Skipped unless the namespace script set this variable.
  if (!std::getenv("ZV_NETNS_ISOLATED")) GTEST_SKIP() << "needs the network namespace of netns_test.sh";
  auto flow = ConnectorCallbackFlow::open();
  ASSERT_TRUE(flow);
  auto& f = **flow;
  f.serve();
  // At the machine's other address nothing accepts the connection and the HTTP request fails, so
  // the wait below times out.
  EXPECT_EQ(connectError("203.0.113.2", f.port()), ECONNREFUSED);
  EXPECT_EQ(get("http://203.0.113.2:" + std::to_string(f.port()) + "/connector/callback?status=success").status, -1);
  EXPECT_EQ(f.wait(100ms), End::TimedOut);
  // The same listener still answers on 127.0.0.1.
  EXPECT_EQ(get(f.redirectURI() + "?status=success&connection_id=c1").status, 200);
  EXPECT_EQ(f.wait(100ms), End::Result);
}
