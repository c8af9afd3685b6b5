/*
 * Tests a loopback HTTP listener and the browser sign-in built on it, using raw client sockets so
 * that every status line, header and connection close is seen exactly as the listener sends it.
 * The listener tests open a listener with one route whose handler records each request in a
 * mutex-guarded list, then check routing, size limits, the bound address, closing, header
 * time-outs and delayed tasks. The sign-in tests use a fixture that attaches a testing shell to a
 * fresh app, starts sign-ins directly or through the bindings, and reads the live listener's port
 * under the app's lock. Emitted events and opened addresses are then inspected through that shell,
 * and every test ends with a cancel.
 */
#include "identity/oauth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "host/bindings.h"
#include "identity/loopback_listener.h"
#include "shell/testing/testing_shell.h"

using namespace zv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- plain sockets, so that tests see
// exactly what the listener does with a connection

int connectTo(int port, const char* ip = "127.0.0.1") {
  // Opened with close-on-exec, so the browser scripts that the sign-in tests start do not inherit
  // the socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved across close so that refuses() can still read why connect failed.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // A five-second receive time-out bounds any blocking read; readToEnd also enforces its own
  // deadline through poll.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True only when connect fails with ECONNREFUSED, meaning nothing listens on that address and
// port; a success or any other error yields false.
bool refuses(int port, const char* ip = "127.0.0.1") {
  int fd = connectTo(port, ip);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

// Loops because send may write only part of the data. It stops quietly on an error or a zero
// return, which happens when the listener has already answered and closed. MSG_NOSIGNAL keeps a
// write to a closed peer from raising SIGPIPE in the test process.
void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// Reads until the peer closes the connection or the deadline passes; true when it was closed.
bool readToEnd(int fd, std::string& out, Clock::duration limit) {
  // The deadline is fixed once, so the total wait is bounded however many reads succeed.
  auto deadline = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    // The remaining time is recomputed on each pass; a 500 ms limit with 320 ms already spent
    // gives poll 180 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset also counts as closed by the peer, because a server that closes with unread request
    // data left makes the kernel send RST instead of FIN.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    out.append(buf, size_t(n));
  }
}

// A status of 0 means there was no connection or no "HTTP/1.1 " status line to parse.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool closedByServer = false;
  // Matches header names case-insensitively and returns the first match with its value trimmed, or
  // an empty string when the header is absent.
  std::string header(std::string_view name) const {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon != std::string::npos && text::toLower(line.substr(0, colon)) == text::toLower(name))
        return std::string(text::trim(line.substr(colon + 1)));
    }
    return {};
  }
};

// One request on a fresh connection, without "Connection: close": the listener must end it itself.
Reply request(int port, std::string_view method, std::string_view target, std::string_view body = "") {
  Reply r;
  int fd = connectTo(port);
  // An unreachable port gives a reply with status 0 and empty parts.
  if (fd < 0) return r;
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Content-Length is sent only with a non-empty body, so the cases that declare a body let the
  // listener refuse on this header alone.
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  sendAll(fd, req);
  std::string all;
  r.closedByServer = readToEnd(fd, all, 5s);
  ::close(fd);
  // Without a blank line, head holds the whole response and body stays empty.
  auto split = all.find("\r\n\r\n");
  r.head = all.substr(0, split);
  if (split != std::string::npos) r.body = all.substr(split + 4);
  // The status is read from the digits after the 9-character prefix; "HTTP/1.1 404 Not Found"
  // gives 404.
  if (all.starts_with("HTTP/1.1 ")) r.status = std::atoi(all.c_str() + 9);
  return r;
}

template <class Pred>
bool waitUntil(Pred pred, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---------------------------------------------------------------- the listener on its own

struct Seen {
  // Guards requests, because the handler appends to it on the listener's side while the test reads
  // it.
  std::mutex mu;
  std::vector<LoopbackRequest> requests;
  size_t size() {
    std::lock_guard l(mu);
    return requests.size();
  }
  // Returns a copy, so the request can be inspected after the lock is released.
  LoopbackRequest last() {
    std::lock_guard l(mu);
    return requests.back();
  }
};

// The single route is "/cb" with the given header time-out. The handler records the request and
// answers "hit <method>", so a test can tell which request produced a body. EXPECT is used here
// because ASSERT cannot appear in a function that returns a value.
std::shared_ptr<LoopbackListener> serving(Seen& seen, std::chrono::milliseconds headerTimeout = 10s) {
  auto l = LoopbackListener::open();
  EXPECT_TRUE(l) << l.error().text();
  (*l)->serve({"/cb", headerTimeout}, [&seen](const LoopbackRequest& r) {
    std::lock_guard lock(seen.mu);
    seen.requests.push_back(r);
    return LoopbackReply{200, "text/plain", "hit " + r.method};
  });
  return *l;
}

TEST(LoopbackListener, AnswersTheOneRouteForAnyMethodAnd404Elsewhere) {
  Seen seen;
  auto l = serving(seen);
  struct Case {
    std::string method, target, body;
    int want;
  } cases[] = {
      {"GET", "/cb?a=1&b=x+y%21&a=2", "", 200},
      {"HEAD", "/cb", "", 200},
      {"POST", "/cb?a=p", "", 200},
      // The route reads no body: one that is declared is refused before it is read.
      {"POST", "/cb?a=p", "a=body", 413},
      {"PUT", "/cb", "x", 413},
      {"PATCH", "/cb", "", 200},
      {"DELETE", "/cb", "", 200},
      {"OPTIONS", "/cb", "", 200},
      {"TRACE", "/cb", "", 200},
      {"GET", "/", "", 404},
      {"GET", "/cb/", "", 404},
      {"GET", "/cbx?a=1", "", 404},
      {"POST", "/other", "a=1", 404},
      {"TRACE", "/other", "", 404},
  };
  // hits counts the expected 200s. After every case the recorded count must equal it, which shows
  // that 413 and 404 requests never reach the handler.
  size_t hits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = request(l->port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.want);
    // Every answer, error or not, closes the connection itself and says so in its Connection
    // header.
    EXPECT_TRUE(r.closedByServer);
    EXPECT_EQ(r.header("Connection"), "close");
    if (c.want == 200) {
      ++hits;
      ASSERT_EQ(seen.size(), hits);
      EXPECT_EQ(seen.last().method, c.method);
      EXPECT_EQ(seen.last().path, "/cb");
      // A reply to HEAD carries no body, so the body is checked only for the other methods.
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, "hit " + c.method);
      }
    }
    EXPECT_EQ(seen.size(), hits);
  }
  // Repeats the first case alone to check query decoding: "+" becomes a space, "%21" is
  // percent-decoded, a repeated key yields its first value and an absent key yields an empty
  // string.
  seen.requests.clear();
  request(l->port(), "GET", "/cb?a=1&b=x+y%21&a=2");
  EXPECT_EQ(seen.last().param("a"), "1");  // the first value
  EXPECT_EQ(seen.last().param("b"), "x y!");
  EXPECT_EQ(seen.last().param("c"), "");
  // target keeps the raw, undecoded query, while path excludes it.
  EXPECT_EQ(seen.last().target, "/cb?a=1&b=x+y%21&a=2");
}

TEST(LoopbackListener, RefusesLargeHeadsAndBodiesUnread) {
  Seen seen;
  auto l = serving(seen);
  struct Case {
    std::string name, request;
    int want;
  } cases[] = {
      {"declared gigabyte", "POST /cb HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 413},
      {"chunked", "POST /cb HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      {"endless request line", "GET /cb?" + std::string(200 * 1024, 'a'), 431},
      {"header beyond 64 KiB", "GET /cb HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(l->port());
    ASSERT_GE(fd, 0);
    // Sends on its own thread, because the listener may answer and close before the whole request
    // is written. The test's read must not wait behind a blocked send.
    std::thread sender([&] { sendAll(fd, c.request); });
    std::string all;
    auto t0 = Clock::now();
    EXPECT_TRUE(readToEnd(fd, all, 3s));
    // Staying under 2.5 s shows the refusal came long before the 10 s header time-out.
    EXPECT_LT(msSince(t0), 2500);
    sender.join();
    ::close(fd);
    EXPECT_EQ(std::atoi(all.c_str() + 9), c.want) << all.substr(0, 80);
  }
  // No refused request reached the handler.
  EXPECT_EQ(seen.size(), 0u);
}

TEST(LoopbackListener, ListensOn127001Only) {
  Seen seen;
  auto l = serving(seen);
  // An address elsewhere in the loopback range is refused, so the listener is bound to the one
  // address and not to all of them.
  EXPECT_TRUE(refuses(l->port(), "127.0.0.2"));
  EXPECT_EQ(request(l->port(), "GET", "/cb").status, 200);
}

TEST(LoopbackListener, PortInUseFails) {
  // A zeroed sin_port asks the kernel for a free port, which getsockname then reports.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto l = LoopbackListener::open(port);
  ::close(fd);
  ASSERT_FALSE(l);
  // The error names the operation, the address with its port, and the system's message.
  EXPECT_EQ(l.error().text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

TEST(LoopbackListener, CloseDropsOpenConnectionsAtOnce) {
  Seen seen;
  auto l = serving(seen);  // 10 s header time-out: nothing below may wait for it
  int port = l->port();
  // idle sends nothing. half sends a request line and one header but no blank line, so neither has
  // a complete head.
  int idle = connectTo(port);
  int half = connectTo(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  sendAll(half, "GET /cb?a=1 HTTP/1.1\r\nHost: x\r\n");
  // The pause gives the listener time to accept both connections before close.
  std::this_thread::sleep_for(100ms);  // both are being served now

  auto t0 = Clock::now();
  l->close();
  // 300 ms is far below the 10 s header time-out, so close cannot be waiting for these connections
  // to time out.
  EXPECT_LT(msSince(t0), 300);
  std::string ignored;
  EXPECT_TRUE(readToEnd(idle, ignored, 500ms));
  EXPECT_TRUE(readToEnd(half, ignored, 500ms));
  ::close(idle);
  ::close(half);
  // After close the port no longer accepts connections, and the half-sent request never reached
  // the handler.
  EXPECT_TRUE(refuses(port));
  EXPECT_EQ(seen.size(), 0u);

  // Destroying after close does not wait either.
  t0 = Clock::now();
  l.reset();
  EXPECT_LT(msSince(t0), 100);
}

TEST(LoopbackListener, HeaderTimeOutCountsFromTheConnectionsStart) {
  Seen seen;
  // A 300 ms limit keeps the timing bounds below short.
  auto l = serving(seen, 300ms);
  int port = l->port();
  // t0 is taken before connecting, so both connections are measured from their start.
  auto t0 = Clock::now();
  int idle = connectTo(port);
  int trickle = connectTo(port);
  ASSERT_GE(idle, 0);
  ASSERT_GE(trickle, 0);
  // Every piece comes well within the time-out; the header as a whole does not.
  std::string ignored;
  double trickleMs = -1;
  // Sends the request line first, then one header per pass, each followed by a 100 ms read wait.
  // The loop ends when the listener closes, or after ten pieces, about one second.
  for (int i = 0; i < 10 && trickleMs < 0; ++i) {
    sendAll(trickle, i == 0 ? "GET /cb HTTP/1.1\r\n" : "X-Slow: " + std::to_string(i) + "\r\n");
    if (readToEnd(trickle, ignored, 100ms)) trickleMs = msSince(t0);
  }
  // A close between 250 and 700 ms, although each piece arrived within about 100 ms of the last,
  // shows that incoming data does not restart the time-out.
  EXPECT_GE(trickleMs, 250);
  EXPECT_LT(trickleMs, 700);
  // The silent connection is closed on the same schedule.
  EXPECT_TRUE(readToEnd(idle, ignored, 2s));
  double idleMs = msSince(t0);
  EXPECT_GE(idleMs, 250);
  EXPECT_LT(idleMs, 1000);
  ::close(idle);
  ::close(trickle);
  EXPECT_EQ(seen.size(), 0u);
  // A prompt request is still served.
  EXPECT_EQ(request(port, "GET", "/cb").status, 200);
}

TEST(LoopbackListener, TasksRunOnceUnlessClosedFirst) {
  Seen seen;
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;

  auto a = serving(seen);
  // The task runs once after about 30 ms; the wait returns as soon as ran reaches 1.
  a->after(30ms, [&] {
    std::lock_guard lock(mu);
    ++ran;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return ran == 1; }));
  }

  // A pending task neither runs nor delays the end of its listener.
  auto b = serving(seen);
  // This task is still pending when b is dropped. ran is checked again at the end, which shows
  // that the task never ran.
  b->after(10s, [&] { ++ran; });
  auto t0 = Clock::now();
  b.reset();
  EXPECT_LT(msSince(t0), 200);

  // A task may close its listener and drop the last reference to it.
  std::atomic<bool> done = false;
  auto c = serving(seen);
  int port = c->port();
  // c is captured by reference, so the task closes the listener and drops the test's last
  // reference to it from inside its own callback.
  c->after(20ms, [&c, &done] {
    c->close();
    c.reset();
    // done is atomic because the task sets it on another thread while waitUntil polls it.
    done = true;
  });
  EXPECT_TRUE(waitUntil([&] { return done.load(); }, 2s));
  EXPECT_TRUE(refuses(port));
  std::lock_guard lock(mu);
  EXPECT_EQ(ran, 1);
}

// ---------------------------------------------------------------- the browser sign-in

// The testing shell, optionally opening addresses the way the real shells do.
class Shell : public TestingShell {
 public:
  // When set, addresses go to openURLWithSystem, the system opener; the BROWSER tests point it at
  // scripts.
  bool viaSystem = false;
  Result<void> openURL(const std::string& url) override {
    return viaSystem ? openURLWithSystem(url) : TestingShell::openURL(url);
  }
};

class OAuth : public ::testing::Test {
 protected:
  Shell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);

  void SetUp() override {
    // The shell must be attached before any sign-in, since opened addresses and emitted events are
    // read back from it.
    app->shellApp = &shell;
    // Expected addresses are built from this base.
    app->setApiBase("http://127.0.0.1:9/api/v1");
  }
  void TearDown() override {
    (void)CancelOAuthLogin(*app);
    unsetenv("BROWSER");
  }

  // Read under oauthMu, the lock a sign-in start waits for, as the last fixture test shows.
  // Returns 0 when no sign-in is live.
  int listenerPort() {
    std::lock_guard lock(app->oauthMu);
    return app->oauthServer ? app->oauthServer->port() : 0;
  }
  std::string lastURL() {
    auto urls = shell.openedURLs();
    return urls.empty() ? "" : urls.back();
  }
  // The redirect is the percent-encoded callback address on the listener's port; with port 40000
  // it ends "%3A40000%2Foauth%2Fcallback".
  static std::string expectedURL(std::string_view base, std::string_view provider, int port) {
    return std::string(base) + "/auth/oauth/" + std::string(provider) + "?desktop_redirect=http%3A%2F%2F127.0.0.1%3A" +
           std::to_string(port) + "%2Foauth%2Fcallback";
  }
};

TEST_F(OAuth, OpensTheSignInPageWithTheEscapedRedirect) {
  Bindings b;
  // Registering every binding lets StartOAuthLogin be called by name, with its arguments as a JSON
  // array.
  registerAllBindings(b);
  // The provider is one path segment: a "/" or a space in it cannot reach another endpoint.
  for (auto [provider, segment] : {std::pair<std::string, std::string>{"google", "google"}, {"a/b c", "a%2Fb%20c"}}) {
    SCOPED_TRACE(provider);
    ::testing::internal::CaptureStderr();
    auto r = b.call(*app, "main.App.StartOAuthLogin", "[" + json::quoteString(provider) + "]");
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    // A void result serialises as "null".
    EXPECT_EQ(*r, "null");
    int port = listenerPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(lastURL(), expectedURL("http://127.0.0.1:9/api/v1", segment, port));
    EXPECT_EQ(err, "");
  }
  // The second start replaced the first, and neither start emitted an event.
  EXPECT_EQ(shell.openedURLs().size(), 2u);
  EXPECT_TRUE(shell.events().empty());
  auto r = b.call(*app, "main.App.CancelOAuthLogin", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  // After the cancel no listener is live.
  EXPECT_EQ(listenerPort(), 0);
}

TEST_F(OAuth, ShellPageSchemeBaseSignsInThroughTheDefaultBase) {
  // A base with the shell's own page scheme is not usable from a browser. The sign-in switches to
  // kDefaultAPIBase and logs one line naming both bases, while the app's own base stays unchanged.
  app->setApiBase("zavik://app/api/v1");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(StartOAuthLogin(*app, "google"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lastURL(), expectedURL(kDefaultAPIBase, "google", listenerPort()));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(err.find("zavik://app/api/v1"), std::string::npos) << err;
  EXPECT_NE(err.find(kDefaultAPIBase), std::string::npos) << err;
  EXPECT_EQ(app->apiBase(), "zavik://app/api/v1");
}

TEST_F(OAuth, CallbackWithoutTokensKeepsTheListenerThenSuccessClosesItASecondLater) {
  ASSERT_TRUE(StartOAuthLogin(*app, "google"));
  int port = listenerPort();
  // The last case has an empty first refresh_token. Only the first value counts, so the token is
  // missing even though a later value is set.
  const char* missing[] = {"", "?access_token=a", "?refresh_token=r", "?access_token=&refresh_token=r",
                           "?access_token=a&refresh_token=&refresh_token=r"};
  for (std::string q : missing) {
    SCOPED_TRACE(q);
    Reply r = request(port, "GET", "/oauth/callback" + q);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, oauthFailurePage());
  }
  auto errors = shell.eventsNamed("oauth:error");
  ASSERT_EQ(errors.size(), std::size(missing));
  for (const auto& e : errors) EXPECT_EQ(e.payload, "\"Missing tokens in callback\"");
  // A callback without tokens answers 400 and emits an error event for each request, but leaves
  // the listener open for another attempt.
  EXPECT_EQ(listenerPort(), port);

  // A body is never read, so it cannot carry tokens.
  EXPECT_EQ(request(port, "POST", "/oauth/callback", "access_token=a&refresh_token=r").status, 413);
  EXPECT_EQ(shell.events().size(), std::size(missing));

  auto t0 = Clock::now();
  // In the query, "%2B" decodes to "+" and "+" to a space. The second access_token is ignored
  // because only the first value counts.
  Reply r = request(port, "POST",
                    "/oauth/callback?access_token=a%2Bb&refresh_token=r+1&expires_in=5&token_type=mac"
                    "&access_token=second");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, oauthSuccessPage());
  auto ok = shell.eventsNamed("oauth:success");
  ASSERT_EQ(ok.size(), 1u);
  // expires_in and token_type in the payload are 900 and "Bearer" even though the query gave 5 and
  // "mac", so those two query values are not used.
  EXPECT_EQ(ok[0].payload, R"({"access_token":"a+b","refresh_token":"r 1","expires_in":900,"token_type":"Bearer"})");

  // Still there for a moment, then gone about a second after the callback. What arrives meanwhile,
  // complete or not, finds the sign-in used and emits nothing.
  EXPECT_EQ(listenerPort(), port);
  EXPECT_FALSE(refuses(port));
  // During the close delay, every callback gets 409 and the used page without an event, complete
  // or not.
  for (std::string q : {"?access_token=c&refresh_token=d", "?access_token=c", ""}) {
    SCOPED_TRACE(q);
    Reply again = request(port, "GET", "/oauth/callback" + q);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, oauthUsedPage());
  }
  EXPECT_EQ(shell.events().size(), std::size(missing) + 1);
  ASSERT_TRUE(waitUntil([&] { return listenerPort() == 0; }, 3s));
  double gone = msSince(t0);
  // About one second matches the default closeDelay.
  EXPECT_GE(gone, 900);
  EXPECT_LT(gone, 1800);
  EXPECT_TRUE(refuses(port));
  EXPECT_EQ(shell.events().size(), std::size(missing) + 1);
}

TEST_F(OAuth, ConcurrentCallbacksSucceedOnce) {
  // A 2 s close delay keeps the listener open while all eight callbacks race.
  ASSERT_TRUE(startOAuthLogin(*app, "google", {.closeDelay = 2s}));
  int port = listenerPort();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<Reply> replies;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      Reply r = request(port, "GET", "/oauth/callback?access_token=a" + std::to_string(i) + "&refresh_token=r");
      std::lock_guard l(mu);
      replies.push_back(std::move(r));
    });
  for (auto& t : threads) t.join();
  int ok = 0, used = 0;
  for (const auto& r : replies) {
    ok += r.status == 200 && r.body == oauthSuccessPage();
    used += r.status == 409 && r.body == oauthUsedPage();
  }
  // Exactly one callback wins and emits the only event; the other seven find the sign-in used.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(used, 7);
  EXPECT_EQ(shell.eventsNamed("oauth:success").size(), 1u);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(OAuth, OtherPathsAnswer404WithoutAnEvent) {
  ASSERT_TRUE(StartOAuthLogin(*app, "google"));
  int port = listenerPort();
  // Neighbours of the callback path, a trailing slash and a parent path among them, answer 404
  // without an event and leave the listener in place.
  for (std::string target : {"/", "/oauth/callback/?access_token=a&refresh_token=r",
                             "/oauth?access_token=a&refresh_token=r", "/connector/callback?status=ok"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request(port, "GET", target).status, 404);
  }
  EXPECT_TRUE(shell.events().empty());
  EXPECT_EQ(listenerPort(), port);
}

TEST_F(OAuth, SecondSignInClosesTheFirstAndOnlyItsOwnTimeOutCounts) {
  ASSERT_TRUE(startOAuthLogin(*app, "google", {.lifetime = 200ms}));
  int first = listenerPort();
  auto t0 = Clock::now();
  // Starting a second sign-in closes the first one's listener; the new listener gets a different
  // port.
  ASSERT_TRUE(startOAuthLogin(*app, "google", {.lifetime = 700ms}));
  int second = listenerPort();
  EXPECT_NE(first, second);
  EXPECT_TRUE(refuses(first));
  // A 404 for an unknown path shows that the second listener is serving.
  EXPECT_EQ(request(second, "GET", "/x").status, 404);

  // Past the first sign-in's time-out: the second one is untouched.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(listenerPort(), second);
  EXPECT_TRUE(shell.events().empty());

  auto e = shell.waitForEvent("oauth:error", 3s);
  ASSERT_TRUE(e);
  // The second sign-in times out no earlier than its own 700 ms lifetime, less a margin, measured
  // from t0.
  EXPECT_GE(msSince(t0), 650);
  EXPECT_EQ(e->payload, "\"OAuth login timed out\"");
  EXPECT_EQ(listenerPort(), 0);
  EXPECT_TRUE(refuses(second));
  // The extra wait shows that the time-out emits only once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(OAuth, CancelWithAndWithoutASignIn) {
  // Cancelling with no sign-in still succeeds and emits nothing.
  EXPECT_TRUE(CancelOAuthLogin(*app));
  EXPECT_TRUE(shell.events().empty());

  ASSERT_TRUE(startOAuthLogin(*app, "google", {.lifetime = 200ms}));
  int port = listenerPort();
  auto t0 = Clock::now();
  EXPECT_TRUE(CancelOAuthLogin(*app));
  EXPECT_LT(msSince(t0), 300);
  EXPECT_EQ(listenerPort(), 0);
  EXPECT_TRUE(refuses(port));
  // A cancelled sign-in's time-out later emits nothing, and cancelling again still succeeds.
  std::this_thread::sleep_for(400ms);  // past the time-out, which stays silent
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(CancelOAuthLogin(*app));
}

TEST_F(OAuth, BrowserThatCannotBeOpenedClosesTheListener) {
  // ZV_OAUTH_TESTDATA names the directory holding the browser scripts.
  std::string script = std::string(ZV_OAUTH_TESTDATA) + "/cannot-open";
  struct Case {
    std::string name;
    std::function<void(Shell&)> arrange;
    std::string want;
  } cases[] = {
      {"shell", [](Shell& s) { s.failOpenURL("no browser here"); }, "failed to open browser: no browser here"},
      {"system opener",
       [&script](Shell& s) {
         s.failOpenURL("");
         s.viaSystem = true;
         setenv("BROWSER", script.c_str(), 1);
       },
       "failed to open browser: cannot open browser: " + script + " exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(shell);
    auto r = StartOAuthLogin(*app, "google");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    // After a failed open no listener stays live and no event is emitted.
    EXPECT_EQ(listenerPort(), 0);
    EXPECT_TRUE(shell.events().empty());
  }
  // The listener that was announced is closed.
  auto url = shell.openedURLs().at(0);
  auto portAt = url.find("%3A", url.find("127.0.0.1")) + 3;
  EXPECT_TRUE(refuses(std::atoi(url.c_str() + portAt)));
}

TEST_F(OAuth, SystemOpenerGetsTheAddressAndTheBrowserCompletesTheSignIn) {
  // A per-process file name avoids clashes between test runs, and removing it first keeps a stale
  // file from passing.
  auto out = std::filesystem::temp_directory_path() / ("zv-oauth-test-" + std::to_string(::getpid()));
  std::filesystem::remove(out);
  // The BROWSER script records the address it is given in the file named by ZV_FAKE_BROWSER_OUT.
  setenv("BROWSER", (std::string(ZV_OAUTH_TESTDATA) + "/record-url").c_str(), 1);
  setenv("ZV_FAKE_BROWSER_OUT", out.c_str(), 1);
  shell.viaSystem = true;

  ASSERT_TRUE(StartOAuthLogin(*app, "google"));
  // The file is read right after the start returns, so the opener has finished by then.
  std::ifstream in(out);
  std::string opened((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(out);
  unsetenv("ZV_FAKE_BROWSER_OUT");
  int port = listenerPort();
  EXPECT_EQ(opened, expectedURL("http://127.0.0.1:9/api/v1", "google", port) + "\n");

  // What the platform does at the end: send the browser to the decoded redirect address.
  auto q = opened.find("desktop_redirect=");
  ASSERT_NE(q, std::string::npos);
  // 17 is the length of "desktop_redirect=". The rest of the line is trimmed of its newline, then
  // percent-decoded.
  std::string redirect = text::percentDecode(text::trim(opened.substr(q + 17)));
  ASSERT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");
  // The path is taken from "/oauth" onward, and the tokens are added as the platform would add
  // them.
  Reply r = request(port, "GET", redirect.substr(redirect.find("/oauth")) + "?access_token=x&refresh_token=y");
  EXPECT_EQ(r.status, 200);
  auto e = shell.waitForEvent("oauth:success", 1s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload, R"({"access_token":"x","refresh_token":"y","expires_in":900,"token_type":"Bearer"})");
}

TEST_F(OAuth, ServingFailureIsReportedAndLeavesTheListenerCurrent) {
  ASSERT_TRUE(StartOAuthLogin(*app, "google"));
  int port = listenerPort();
  {
    std::lock_guard lock(app->oauthMu);
    // Breaking accept under the lock makes the listener's serving fail. The failure is reported as
    // an error event naming the operation, the address and the port.
    app->oauthServer->breakAcceptForTest();
  }
  auto e = shell.waitForEvent("oauth:error", 2s);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.starts_with("\"accept tcp 127.0.0.1:" + std::to_string(port) + ": ")) << e->payload;
  // The broken listener stays current until a cancel, which still closes it quickly and emits
  // nothing more.
  EXPECT_EQ(listenerPort(), port);
  auto t0 = Clock::now();
  EXPECT_TRUE(CancelOAuthLogin(*app));
  EXPECT_LT(msSince(t0), 300);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(OAuth, WaitsWhileAConnectorAuthorisationHoldsTheLock) {
  // Holding oauthMu makes the start wait on its thread; it opens nothing until the lock is
  // released.
  std::unique_lock held(app->oauthMu);
  std::thread start([this] { EXPECT_TRUE(StartOAuthLogin(*app, "google")); });
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(shell.openedURLs().empty());
  held.unlock();
  start.join();
  EXPECT_EQ(shell.openedURLs().size(), 1u);
}

TEST(OAuthPages, ShowTheCardWithTheirIconTitleAndText) {
  struct Case {
    const std::string& page;
    std::string title, heading, text, iconColour, discTint;
  } cases[] = {
      {oauthSuccessPage(), "zv - Sign In Successful", "Sign in successful", "You can close this tab and return to zv.",
       "stroke=\"#2A6FDB\"", "rgba(42,111,219,.12)"},
      {oauthFailurePage(), "zv - Sign In Failed", "Sign in failed",
       "Something went wrong. Please close this tab and try again in zv.", "stroke=\"#C03333\"", "rgba(192,51,51,.12)"},
      {oauthUsedPage(), "zv - Sign-In Link Already Used", "Sign-in link already used",
       "This sign-in link has already been used. You can close this tab; to sign in again, start over in zv.",
       "stroke=\"#B7791F\"", "rgba(183,121,31,.12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string& p = c.page;
    // Pages are checked by substring: document type, title, heading, text, icon colour and tint.
    // They must contain no script element and no javascript: links, and must contain the shared
    // styling fragments.
    auto has = [&p](std::string_view s) { return p.find(s) != std::string::npos; };
    EXPECT_TRUE(p.starts_with("<!DOCTYPE html>"));
    EXPECT_TRUE(has("<title>" + c.title + "</title>"));
    EXPECT_TRUE(has("<h1>" + c.heading + "</h1>"));
    EXPECT_TRUE(has("<p>" + c.text + "</p>"));
    EXPECT_TRUE(has(c.iconColour));
    EXPECT_TRUE(has(c.discTint));
    EXPECT_FALSE(has("<script")) << "static pages only";
    EXPECT_FALSE(has("javascript:"));
    for (std::string_view s :
         {"background-color:#F6F5F1", "radial-gradient", "max-width:400px", "border-radius:10px",
          "box-shadow:", "width:56px;height:56px", "font-size:1.25rem;font-weight:600;color:#14140F",
          "font-size:0.9rem;color:#5C5A52", "<hr>", "zv<span>_</span>", ".brand span{color:#2A6FDB}", "family=Inter",
          "JetBrains+Mono", "\"JetBrains Mono\"", "monospace", "system-ui"})
      EXPECT_TRUE(has(s)) << s;
  }
}

}  // namespace
