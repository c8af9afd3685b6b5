// The browser shell as an outside client sees it: real HTTP to the real server on loopback.
#include "shell/browser/browser_shell.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "host/bindings.h"

using namespace zv;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Process environment that spawnProgram copies and filters to build the child's environment.
extern char** environ;

namespace {

// Browser key that SetUp puts in ZAVIK_BROWSER_KEY before each shell is built, so every shell the
// fixture starts admits it. The tests send it in headers and queries and expect it in printed
// addresses.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// ---------------------------------------------------------------- test bindings

Result<json::Value> Echo(App&, json::Value v) { return v; }
// Add's two integer parameters set the arity that the calls test checks, as in "expected 2
// arguments, got 1".
Result<int64_t> Add(App&, int64_t a, int64_t b) { return a + b; }
// The error text comes back to the page verbatim inside {"error":...} with HTTP status 200, as the
// calls test expects.
Result<void> Fail(App&) { return fail("boom: 401 unauthorised"); }
// PickFile and SaveFile reach the running shell through app.shellApp, which start() points at the
// shell. Their answers come from entries queued by dialog.Queue, as
// DialogQueueAnswersTheNextDialogs shows.
Result<std::optional<std::string>> PickFile(App& app) { return app.shellApp->openFileDialog({}); }
Result<std::optional<std::string>> SaveFile(App& app) { return app.shellApp->saveFileDialog({}); }

// ---------------------------------------------------------------- test front

const std::string& staticPayload() {
  // Built once, on first use, and shared by the front and the assertions. Lines are appended until
  // the text reaches 3u << 20 bytes (3,145,728), so it ends on a whole line just past that size.
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < (3u << 20); ++i) out += "static line " + std::to_string(i) + "\n";
    return out;
  }();
  return s;
}

// Folds each byte in by XOR and then multiply, starting from the default seed. Passing an earlier
// result as h continues the same hash, so hashing a body piece by piece gives the value fnv(body)
// gives in one go. The /echo path relies on this.
uint64_t fnv(std::string_view s, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Test web front: it records each request it sees and reports, through cv, when a slow path
// notices that its page has gone.
struct Front {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WebRequest> seen;  // without body functions
  // Set by /slow and /slowstream when they finish, under mu, with cv notified. waitFor observes
  // them under the same lock.
  bool slowCancelled = false, streamCancelled = false;

  // Waits under mu until pred holds. It returns false if t passes first, so a missed cancellation
  // shows as a failed expectation rather than a hang.
  template <class P>
  bool waitFor(P pred, std::chrono::milliseconds t = 5s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, t, pred);
  }

  // The handler captures this, so the recorded requests and flags land in this Front.
  WebHandler handler() {
    return [this](WebRequest& req) -> WebResponse {
      {
        // Only method, path, query and headers are copied, because the body reader belongs to the
        // live request and is not kept.
        std::lock_guard l(mu);
        WebRequest copy;
        copy.method = req.method, copy.path = req.path, copy.rawQuery = req.rawQuery, copy.headers = req.headers;
        seen.push_back(std::move(copy));
      }
      WebResponse res;
      if (req.path == "/slow") {
        // Polls the cancel flag every 10 ms for at most 1000 rounds (about 10 s). It ends early
        // only when the shell marks the request cancelled.
        for (int i = 0; i < 1000 && !req.cancelled->load(); ++i) std::this_thread::sleep_for(10ms);
        std::lock_guard l(mu);
        slowCancelled = req.cancelled->load();
        cv.notify_all();
        res.body = "late";
        return res;
      }
      if (req.path == "/slowstream") {
        res.headers = {{"Content-Type", "text/plain"}};
        // The stream callback runs after this handler has returned, so it takes its own copy of
        // the cancel flag instead of using req.
        auto cancelled = req.cancelled;
        res.stream = [this, cancelled](BodySink& sink) {
          for (int i = 0; i < 1000; ++i) {
            // A failed write means the page is gone. The loop stops, and the flag read below shows
            // whether the shell also set cancelled.
            if (!sink.write("tick\n")) break;
            std::this_thread::sleep_for(10ms);
          }
          std::lock_guard l(mu);
          streamCancelled = cancelled->load();
          cv.notify_all();
        };
        return res;
      }
      if (req.path == "/stream") {
        res.headers = {{"Content-Type", "text/plain"}};
        res.stream = [](BodySink& sink) {
          // The empty first write must not end the chunked body: FrontResponsesInEachBodyForm
          // expects all 100 chunks to arrive.
          sink.write("");
          for (int i = 0; i < 100; ++i) sink.write("chunk " + std::to_string(i) + "\n");
        };
        return res;
      }
      if (req.path == "/static") {
        // This Content-Length does not match the body. FrontResponsesInEachBodyForm expects the
        // reply to carry the body's true size instead.
        res.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "1"}};
        res.staticBody = staticPayload();
        return res;
      }
      if (req.path == "/echo") {
        // Pulls the body in small steps and answers its size and checksum.
        std::string body;
        size_t total = 0;
        uint64_t h = 1469598103934665603ull;
        // Reads happen in 7001-byte steps, which do not divide the client's 65536-byte pieces, so
        // the pieces the front sees are cut at different points from those the client sent.
        char buf[7001];
        while (req.body) {
          size_t n = req.body(buf, sizeof buf);
          // A read of 0 bytes ends the body. An empty body therefore answers "0" with the seed as
          // its hash.
          if (n == 0) break;
          h = fnv(std::string_view(buf, n), h);
          total += n;
        }
        // The reply has the form "size hash", plus " cancelled" when the shell flagged the
        // request. RequestBodiesStreamToTheFrontWhole compares it with fnv of the whole body it
        // sent.
        res.body = std::to_string(total) + " " + std::to_string(h) + (req.cancelled->load() ? " cancelled" : "");
        return res;
      }
      if (req.path == "/ignore") {
        res.body = "ignored";
        return res;
      }
      // An exception from the front must become a 500 while the shell keeps serving, as
      // FrontResponsesInEachBodyForm checks.
      if (req.path == "/throw") throw std::runtime_error("front broke");
      // Any other path answers 201, so the tests can tell a request for "/" from one forwarded to
      // a deeper path.
      res.status = req.path == "/" ? 200 : 201;
      // The front's own Connection header is expected to be dropped; FrontResponsesInEachBodyForm
      // counts exactly one Connection header in the reply.
      res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Test", "1"}, {"Connection", "close"}};
      res.body = "hello from " + req.path;
      return res;
    };
  }
};

// ---------------------------------------------------------------- raw sockets

int connectTo(int port) {
  // Returns a connected socket, or -1 when nothing listens. QuitEndsRunAfterTheShutdownHook relies
  // on -1 to show the listener is closed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. On any error the
// function returns silently, so callers learn of refusals only from what they read back.
void sendAll(int s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(size_t(n));
  }
}

// Reads until the peer closes or nothing arrives for `quiet`.
std::string readAll(int s, std::chrono::milliseconds quiet = 1500ms) {
  // Converts quiet into the receive timeout. For example, 1500 ms becomes {1 s, 500000 µs}, and
  // each recv then waits at most that long.
  timeval tv{long(quiet.count() / 1000), long(quiet.count() % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Reads up to the end of the response headers.
std::string readHeaders(int s) {
  std::string out;
  // One byte per recv, so nothing past the blank line is consumed. A later read on the same socket
  // starts exactly at the body or stream.
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(s, &c, 1, 0) == 1) out += c;
  return out;
}

// The status code is the three characters after "HTTP/1.1 ". "HTTP/1.1 403 Forbidden" gives 403.
// Anything shorter than 12 bytes, such as an empty read, gives 0.
int statusOf(std::string_view response) {
  if (response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

// A reply exactly, or by its prefix when the wanted text ends in '*'.
void expectReply(const std::string& got, const std::string& want, const std::string& what) {
  // A trailing '*' in want turns the check into a prefix match. This covers error texts whose end
  // depends on the JSON parser.
  if (want.ends_with('*')) {
    EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - 1))) << what;
  } else {
    EXPECT_EQ(got, want) << what;
  }
}

// ---------------------------------------------------------------- event stream reader

class SseReader {
 public:
  // Opens one event stream on a background thread and blocks for up to 10 s until the response
  // head arrives or the request ends, so status() is meaningful once the constructor returns.
  SseReader(int port, std::string key) : cli_("127.0.0.1", port) {
    // The 60 s read timeout lets the stream sit quiet between events without the client giving up.
    cli_.set_read_timeout(60, 0);
    thread_ = std::thread([this, key] {
      auto r = cli_.Get(
          "/__zavik/events", {{"X-Zavik-Key", key}},
          [this](const httplib::Response& res) {
            // Runs once, when the response head arrives. It records status and headers and wakes
            // the constructor's wait.
            std::lock_guard l(mu_);
            status_ = res.status;
            contentType_ = res.get_header_value("Content-Type");
            encoding_ = res.get_header_value("Content-Encoding");
            connected_ = true;
            cv_.notify_all();
            return true;
          },
          [this](const char* d, size_t n) {
            std::lock_guard l(mu_);
            buf_.append(d, n);
            // Events are blocks ended by a blank line. Any partial block stays in buf_ until its
            // end arrives in a later piece.
            for (size_t end; (end = buf_.find("\n\n")) != std::string::npos;) {
              std::string block = buf_.substr(0, end);
              buf_.erase(0, end + 2);
              // "data: " is six characters, so only the payload is kept. A block that is neither
              // data nor ": ping" goes to other_, and the events test expects other_ to stay
              // empty.
              if (block.starts_with("data: ")) messages_.push_back(block.substr(6));
              else if (block == ": ping") ++pings_;
              else other_.push_back(block);
            }
            cv_.notify_all();
            // Returning false aborts the transfer, which is how stop() ends a stream that is still
            // open.
            return !stop_;
          });
      // Reached when Get returns for any reason: refusal, server close, or stop. connected_ is set
      // too, so a refused stream such as a 503 still releases the constructor.
      std::lock_guard l(mu_);
      ended_ = true;
      connected_ = true;
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return connected_; });
  }
  ~SseReader() { stop(); }

  // stop_ is set first, so the receiver aborts on its next piece. cli_.stop() interrupts a read
  // that is blocked waiting for one, and the join then cannot hang.
  void stop() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cli_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Returns true only once n messages have arrived. An ended stream wakes the wait early but still
  // counts as failure if fewer arrived.
  bool waitMessages(size_t n, std::chrono::milliseconds t = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return messages_.size() >= n || ended_; }) && messages_.size() >= n;
  }
  bool waitPings(int n, std::chrono::milliseconds t = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return pings_ >= n; });
  }
  bool waitEnded(std::chrono::milliseconds t = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return ended_; });
  }
  std::vector<std::string> messages() {
    std::lock_guard l(mu_);
    return messages_;
  }
  size_t count() {
    std::lock_guard l(mu_);
    return messages_.size();
  }
  int status() {
    std::lock_guard l(mu_);
    return status_;
  }
  std::string contentType() {
    std::lock_guard l(mu_);
    return contentType_;
  }
  std::string encoding() {
    std::lock_guard l(mu_);
    return encoding_;
  }
  std::vector<std::string> other() {
    std::lock_guard l(mu_);
    return other_;
  }

 private:
  // Used only by the reader thread, apart from stop(), which interrupts it.
  httplib::Client cli_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Bytes received but not yet ended by a blank line.
  std::string buf_;
  std::vector<std::string> messages_, other_;
  int pings_ = 0, status_ = 0;
  std::string contentType_, encoding_;
  // connected_ releases the constructor; ended_ marks that Get has returned; stop_ tells the
  // receiver to abort.
  bool connected_ = false, ended_ = false, stop_ = false;
};

// ---------------------------------------------------------------- fixture

class BrowserShellTest : public ::testing::Test {
 protected:
  // The key must be in the environment before start() builds the shell. The bindings must be
  // registered before the shell takes b.
  void SetUp() override {
    setenv("ZAVIK_BROWSER_KEY", kKey.c_str(), 1);
    b.add("Echo", &Echo);
    b.add("Add", &Add);
    b.add("Fail", &Fail);
    b.add("PickFile", &PickFile);
    b.add("SaveFile", &SaveFile);
  }

  // stop() runs before the key is removed, so the shell is shut down by the time the environment
  // changes.
  void TearDown() override {
    stop();
    unsetenv("ZAVIK_BROWSER_KEY");
  }

  // Port 0 lets the system pick a free port, which port() then reports.
  void start(WebHandler front = {}, BrowserShellTuning tuning = {}) {
    auto s = makeBrowserShellWith(*app, b, std::move(front), BrowserShellOptions{"127.0.0.1:0", false}, tuning);
    ASSERT_TRUE(s) << s.error().text();
    shell = std::move(*s);
    // Bindings that open dialogs reach the shell through app->shellApp. It is set before run()
    // starts, so no page call can find it unset.
    app->shellApp = shell.get();
    shell->setShutdownHook([this] { hookRan = true; });
    WindowOptions o;
    o.name = "main";
    // The main window is created hidden and not centred, so the window test can see Show and
    // Center take effect.
    o.hidden = true;
    o.centred = false;
    o.width = o.height = o.minWidth = o.minHeight = 600;
    o.bgR = 63, o.bgG = 14, o.bgB = 64, o.bgA = 0;
    window = std::dynamic_pointer_cast<BrowserWindow>(shell->createWindow(o));
    ASSERT_TRUE(window);
    // run() blocks until quit, so it runs on its own thread. runDone and runOk let tests observe
    // when and how it ended.
    runner = std::thread([this] {
      auto r = shell->run();
      runOk = r.has_value();
      runDone = true;
    });
    port = shell->port();
  }

  // quit, then join, then clearing app->shellApp, then destroying the shell. This order means no
  // call running inside run() can reach a shell that is already destroyed. Calling stop twice is
  // harmless because the shell pointer is checked first.
  void stop() {
    if (!shell) return;
    shell->quit();
    if (runner.joinable()) runner.join();
    app->shellApp = nullptr;
    shell.reset();
  }

  // Sends the key header by default; pass {} for a client with no admission at all.
  httplib::Client client(httplib::Headers headers = {{"X-Zavik-Key", kKey}}) {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers(std::move(headers));
    // Turning off URL encoding sends targets such as "?y=a%20b" byte for byte, so the shell, not
    // the client, decides what an escape means.
    c.set_url_encode(false);
    c.set_read_timeout(30, 0);
    return c;
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // A failed connection or read comes back as status 0 with an empty body, which then fails the
  // caller's expectations.
  Reply post(std::string_view body) {
    auto c = client();
    auto r = c.Post("/__zavik/call", std::string(body), "application/json");
    if (!r) return {};
    return {r->status, r->body};
  }
  // What a browser holds after opening the printed address: the session cookie the redirect sets.
  std::string sessionCookie() {
    // No key header here: admission comes only from the key in the query, which the shell answers
    // with a redirect that sets the session cookie.
    auto c = client({});
    auto r = c.Get("/?key=" + kKey);
    if (!r) return {};
    std::string set = r->get_header_value("Set-Cookie");
    // Keeps "name=value" and drops the attributes after the first ';', giving the form a browser
    // would send back.
    return set.substr(0, set.find(';'));
  }

  // name is pasted into the JSON unescaped and args must already be JSON text, so callers pass
  // literals such as "[40,2]".
  Reply call(std::string_view name, std::string_view args) {
    return post(R"({"name":")" + std::string(name) + R"(","args":)" + std::string(args) + "}");
  }

  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings b;
  std::unique_ptr<BrowserShell> shell;
  std::shared_ptr<BrowserWindow> window;
  std::thread runner;
  // Atomic because the runner thread writes them while the test thread reads them.
  std::atomic<bool> runOk{false}, runDone{false}, hookRan{false};
  int port = 0;
};

// ---------------------------------------------------------------- start-up

TEST_F(BrowserShellTest, PrintsTheAddressLineOnStdout) {
  ::testing::internal::CaptureStdout();
  start();
  stop();  // run() has printed by the time it returns
  std::string out = ::testing::internal::GetCapturedStdout();
  // Exactly one line: the loopback address, the chosen port, the key as a query parameter, and a
  // newline.
  EXPECT_EQ(out, "http://127.0.0.1:" + std::to_string(port) + "/?key=" + kKey + "\n");
}

TEST_F(BrowserShellTest, FreshKeyIs64LowerCaseHexAndDiffersPerShell) {
  // With no key in the environment, each shell makes its own.
  unsetenv("ZAVIK_BROWSER_KEY");
  auto a = makeBrowserShellWith(*app, b, {}, {"127.0.0.1:0", false});
  auto c = makeBrowserShellWith(*app, b, {}, {"localhost:0", false});
  ASSERT_TRUE(a && c);
  auto keyOf = [](const BrowserShell& s) {
    std::string prefix = "http://127.0.0.1:" + std::to_string(s.port()) + "/?key=";
    std::string url = s.url();
    EXPECT_THAT(url, StartsWith(prefix));
    // std::min keeps substr from throwing when the url is shorter than expected. The failed
    // StartsWith above has already reported that case.
    std::string key = url.substr(std::min(prefix.size(), url.size()));
    EXPECT_EQ(key.size(), 64u) << url;
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
    return key;
  };
  EXPECT_NE(keyOf(**a), keyOf(**c));
}

TEST_F(BrowserShellTest, RefusesNonLoopbackAndBadListenAddresses) {
  struct Case {
    const char* listen;
    const char* error;
  } cases[] = {
      {"0.0.0.0:0", "loopback only"},  {"192.168.1.10:0", "loopback only"}, {"example.com:8080", "loopback only"},
      {"[::1]:0", "loopback only"},    {"127.0.0.1", "HOST:PORT"},          {"127.0.0.1:http", "bad port"},
      {"127.0.0.1:70000", "bad port"}, {"127.0.0.1:-1", "bad port"},
  };
  // Every refused listen address must fail at construction, with an error that starts "browser
  // shell: " and names the reason from the table.
  for (const auto& c : cases) {
    auto s = makeBrowserShellWith(*app, b, {}, {c.listen, false});
    ASSERT_FALSE(s) << c.listen;
    EXPECT_THAT(s.error().text(), StartsWith("browser shell: ")) << c.listen;
    EXPECT_THAT(s.error().text(), HasSubstr(c.error)) << c.listen;
  }
}

TEST_F(BrowserShellTest, ATakenPortIsAnErrorNotASharedPort) {
  auto first = makeBrowserShellWith(*app, b, {}, {"127.0.0.1:0", false});
  ASSERT_TRUE(first);
  // Reusing the first shell's port while it is still alive must fail rather than share the
  // listener.
  auto second = makeBrowserShellWith(*app, b, {}, {"127.0.0.1:" + std::to_string((*first)->port()), false});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("cannot listen on 127.0.0.1:"));
}

TEST_F(BrowserShellTest, RefusesAKeyThatIsShortOrCannotStandInAUrl) {
  // The bad keys: one has a space and an ampersand, one is 31 characters long, and one is short.
  for (const char* bad : {"a b&c", "0123456789abcdef0123456789abcde", "short"}) {
    setenv("ZAVIK_BROWSER_KEY", bad, 1);
    auto s = makeBrowserShellWith(*app, b, {}, {"127.0.0.1:0", false});
    ASSERT_FALSE(s) << bad;
    EXPECT_THAT(s.error().text(), HasSubstr("ZAVIK_BROWSER_KEY")) << bad;
    // The error names the variable but never echoes the rejected value.
    EXPECT_THAT(s.error().text(), ::testing::Not(HasSubstr(bad)));
  }
}

// ---------------------------------------------------------------- admission

TEST_F(BrowserShellTest, RefusesRequestsWithoutAdmissionOrFromAForeignHost) {
  Front front;
  start(front.handler());
  std::string p = std::to_string(port);
  // A cookie obtained through the key redirect, used by the cookie cases below.
  std::string cookie = sessionCookie();
  ASSERT_THAT(cookie, StartsWith("zavik_session="));
  std::string quit = R"({"name":"window.Quit","args":[]})";
  // Each call case carries a window.Quit body. Refusing the request must keep Quit from running,
  // which runDone confirms after the loop.
  std::string quitLength = "Content-Length: " + std::to_string(quit.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no key", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403},
      {"wrong header", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Zavik-Key: " + kKey.substr(1) + "0\r\n\r\n",
       403},
      {"wrong cookie",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nCookie: zavik_session=nope\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       403},
      {"the key as a cookie",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: zavik_key=" + kKey + "; zavik_session=" + kKey +
           "\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       403},
      {"cookie without the browser's mark",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: " + cookie + "\r\n\r\n", 403},
      {"cookie from another local port",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: " + cookie + "\r\nSec-Fetch-Site: same-site\r\n\r\n",
       403},
      {"call with cookie from another local port",
       "POST /__zavik/call HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: " + cookie +
           "\r\nSec-Fetch-Site: same-site\r\nContent-Type: application/json\r\n" + quitLength + "\r\n" + quit,
       403},
      {"call from another origin",
       "POST /__zavik/call HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Zavik-Key: " + kKey +
           "\r\nOrigin: http://127.0.0.1:9\r\nContent-Type: application/json\r\n" + quitLength + "\r\n" + quit,
       403},
      {"call as text",
       "POST /__zavik/call HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Zavik-Key: " + kKey +
           "\r\nContent-Type: text/plain\r\n" + quitLength + "\r\n" + quit,
       415},
      {"call as text with the cookie",
       "POST /__zavik/call HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: " + cookie +
           "\r\nSec-Fetch-Site: same-origin\r\nContent-Type: text/plain;charset=UTF-8\r\n" + quitLength + "\r\n" + quit,
       415},
      {"events from another origin",
       "GET /__zavik/events HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: " + cookie +
           "\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://localhost:9\r\n\r\n",
       403},
      {"wrong query key", "GET /?key=nope HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Zavik-Key: " + kKey + "\r\n\r\n",
       403},
      {"key of another name", "GET /?xkey=" + kKey + " HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\nX-Zavik-Key: " + kKey + "\r\n\r\n", 403},
      {"other port",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\nX-Zavik-Key: " + kKey + "\r\n\r\n", 403},
      {"look-alike host",
       "GET / HTTP/1.1\r\nHost: localhost.evil.example:" + p + "\r\nX-Zavik-Key: " + kKey + "\r\n\r\n", 403},
      {"no host", "GET / HTTP/1.0\r\nX-Zavik-Key: " + kKey + "\r\n\r\n", 403},
      {"call without key",
       "POST /__zavik/call HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Length: 37\r\n\r\n{\"name\":\"window.Quit\",\"args\":[]}    ",
       403},
      {"events without key", "GET /__zavik/events HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 403},
      {"header key",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Zavik-Key: " + kKey + "\r\nConnection: close\r\n\r\n", 200},
      {"localhost",
       "GET / HTTP/1.1\r\nHost: LocalHost:" + p + "\r\nX-Zavik-Key: " + kKey + "\r\nConnection: close\r\n\r\n", 200},
      {"cookie among others, same origin",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: a=1; zavik_session=stale; " + cookie +
           "\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:" + p + "\r\n\r\n",
       200},
      {"cookie, typed address",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nCookie: " + cookie + "\r\nSec-Fetch-Site: none\r\n\r\n", 200},
  };
  // Each case runs on its own raw connection, so headers reach the shell exactly as written, which
  // httplib would not allow.
  for (const auto& c : cases) {
    int s = connectTo(port);
    ASSERT_GE(s, 0);
    std::string request = c.request;
    // Connection: close is placed right after the request line, so the shell closes after its
    // answer and readAll returns without waiting out its quiet time.
    if (request.find("Connection: close") == std::string::npos)
      request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    sendAll(s, request);
    std::string resp = readAll(s);
    ::close(s);
    EXPECT_EQ(statusOf(resp), c.status) << c.what << "\n" << resp;
    if (c.status == 403) {
      // A refused request ends its reply with the body "forbidden".
      EXPECT_THAT(resp, ::testing::EndsWith("forbidden")) << c.what;
    }
  }
  EXPECT_FALSE(runDone) << "a refused Quit must not have run";
  std::lock_guard l(front.mu);
  // Four cases expect 200, and those four are the only requests the front may have seen. A 403 or
  // a 415 never gets past the shell.
  EXPECT_EQ(front.seen.size(), 4u) << "refused requests never reach the front";
}

TEST_F(BrowserShellTest, KeyParameterSetsTheCookieAndRedirectsWithoutTheKey) {
  Front front;
  start(front.handler());
  struct Case {
    std::string target, location;
    int status;
    bool post;
  } cases[] = {
      {"/?key=" + kKey, "/", 302, false},
      {"/some/page?x=1&key=" + kKey + "&y=a%20b", "/some/page?x=1&y=a%20b", 302, false},
      {"/deep?k%65y=" + kKey, "/deep", 302, false},  // the parameter name may be escaped
      {"//evil.example/x?key=" + kKey, "/evil.example/x", 302, false},
      {"/__zavik/call?key=" + kKey, "/__zavik/call", 307, true},
  };
  // Each case asks with the key in the query, by GET or POST, and expects a redirect that sets the
  // session cookie and drops the key from Location.
  const std::string cookie = "Set-Cookie: zavik_session=";
  for (const auto& c : cases) {
    std::string body = R"({"name":"main.App.Add","args":[1,2]})";
    int s = connectTo(port);
    sendAll(s, std::string(c.post ? "POST " : "GET ") + c.target +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
                   (c.post ? "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body : "\r\n"));
    std::string resp = readAll(s);
    ::close(s);
    EXPECT_EQ(statusOf(resp), c.status) << c.target;
    // Other query parameters and their escapes survive unchanged. A leading "//" collapses to one
    // slash, so the Location stays a path on this server.
    EXPECT_THAT(resp, HasSubstr("\r\nLocation: " + c.location + "\r\n")) << c.target << "\n" << resp;
    EXPECT_THAT(resp, HasSubstr("\r\n" + cookie)) << c.target;
    // The session cookie must be HttpOnly, SameSite=Strict and scoped to the whole path.
    EXPECT_THAT(resp, HasSubstr("; HttpOnly; SameSite=Strict; Path=/\r\n")) << c.target;
    // The search starts after the status line, so any appearance of the key in headers or body
    // fails the check.
    EXPECT_EQ(resp.find(kKey, resp.find("\r\n")), std::string::npos) << "the key itself is never a cookie";
  }
  {
    std::lock_guard l(front.mu);
    // A redirect is answered by the shell alone; none of the keyed requests above was forwarded.
    EXPECT_TRUE(front.seen.empty()) << "a redirect is answered by the shell alone";
  }

  // The browser comes back with the cookie only.
  std::string session = sessionCookie();
  // "zavik_session=" is 14 characters, so the value must be 64 characters long.
  ASSERT_EQ(session.size(), std::string("zavik_session=").size() + 64) << session;
  auto withCookie =
      client({{"Cookie", "theme=dark; " + session}, {"Sec-Fetch-Site", "same-origin"}, {"Accept-Encoding", "gzip"}});
  auto r = withCookie.Get("/some/page?x=1&y=a%20b");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello from /some/page");
  EXPECT_EQ(r->get_header_value("X-Test"), "1");
  // No Content-Encoding is expected even though the request accepted gzip.
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "");
  std::lock_guard l(front.mu);
  ASSERT_EQ(front.seen.size(), 1u);
  const WebRequest& seen = front.seen[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/some/page");
  EXPECT_EQ(seen.rawQuery, "x=1&y=a%20b");
  // The front sees the page's own cookie with the session cookie removed, and Accept-Encoding as
  // sent.
  EXPECT_EQ(http::findHeader(seen.headers, "Cookie").value_or("<none>"), "theme=dark");
  EXPECT_EQ(http::findHeader(seen.headers, "Accept-Encoding").value_or("<none>"), "gzip");
  for (const auto& [k, v] : seen.headers) {
    EXPECT_EQ(v.find(kKey), std::string::npos) << "the key reached the front in " << k;
    // substr(14) is the session value after "zavik_session=". It must not appear in any forwarded
    // header, and the shell adds no REMOTE_ADDR header.
    EXPECT_EQ(v.find(session.substr(14)), std::string::npos) << "the session reached the front in " << k;
    EXPECT_NE(k, "REMOTE_ADDR");
  }
}

// ---------------------------------------------------------------- calls

TEST_F(BrowserShellTest, CallsAnswerResultsAndErrorsAndTheHostKeepsServing) {
  start();
  struct Case {
    std::string body;
    int status;
    // A reply that ends in '*' is matched by prefix through expectReply.
    std::string reply;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {R"({"name":"main.App.Add","args":[2,3]})", 200, R"({"result":5})"},
      {R"({"args":[{"b":[1,2],"a":"x"}],"name":"main.App.Echo"})", 200, R"({"result":{"a":"x","b":[1,2]}})"},
      {R"({"name":"main.App.Echo","args":[null]})", 200, R"({"result":null})"},
      {R"({"name":"main.App.Fail","args":[]})", 200, R"({"error":"boom: 401 unauthorised"})"},
      {R"({"name":"main.App.Fail"})", 200, R"({"error":"boom: 401 unauthorised"})"},
      {R"({"name":"main.App.Nope","args":[]})", 200, R"({"error":"unknown binding: main.App.Nope"})"},
      {R"({"name":"Add","args":[1,2]})", 200, R"({"error":"unknown binding: Add"})"},
      {R"({"name":"window.Fly","args":[]})", 200, R"({"error":"unknown binding: window.Fly"})"},
      {R"({"name":"main.App.Add","args":[1]})", 200, R"({"error":"Add: expected 2 arguments, got 1"})"},
      {R"({"name":"main.App.Add","args":["1",2]})", 200, R"({"error":"Add: argument 1: expected integer*)"},
      {R"({"name":"main.App.Add","args":{"a":1}})", 200, R"({"error":"Add: arguments must be a JSON array"})"},
      {R"({"name":"main.App.Add","args":[1,2.5]})", 200, R"({"error":"Add: argument 2: expected integer*)"},
      {R"({"name":"main.App.Add","args":[1,2)", 400, R"({"error":"malformed call: the body is not JSON*)"},
      {R"(not json)", 400, R"({"error":"malformed call: the body is not JSON"})"},
      {R"()", 400, R"({"error":"malformed call: the body is not JSON"})"},
      {R"(["main.App.Add",1,2])", 400, R"({"error":"malformed call: the body must be a JSON object"})"},
      {R"({"args":[]})", 400, R"({"error":"malformed call: \"name\" must be a string"})"},
      {R"({"name":7,"args":[]})", 400, R"({"error":"malformed call: \"name\" must be a string"})"},
      {R"({"name":null,"args":[]})", 400, R"({"error":"malformed call: \"name\" must be a string"})"},
      {R"({"name":"main.App.Echo","args":[1],"name":"window.Quit"})", 400,
       R"({"error":"malformed call: member \"name\" appears twice"})"},
      {R"({"name":"main.App.Add","args":[1,2],"args":[3,4]})", 400,
       R"({"error":"malformed call: member \"args\" appears twice"})"},
  };
  // Binding errors and unknown names answer 200 with {"error":...}. Only a body that is not a
  // well-formed call object answers 400. Duplicate "name" or "args" members are refused rather
  // than resolved.
  for (const auto& c : cases) {
    Reply r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    expectReply(r.body, c.reply, c.body);
  }
  // The shell still answers correctly after every refused call in the table.
  EXPECT_EQ(call("main.App.Add", "[40,2]").body, R"({"result":42})");

  // Wrong routes and methods of the shell's own paths.
  auto c = client();
  // The shell's own paths take one method each: GET on call and POST on events answer 405, and an
  // unknown /__zavik path answers 404.
  auto g = c.Get("/__zavik/call");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 405);
  auto p = c.Post("/__zavik/events", "x", "text/plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 405);
  auto u = c.Get("/__zavik/other");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 404);
  EXPECT_EQ(call("main.App.Add", "[1,1]").body, R"({"result":2})");
}

TEST_F(BrowserShellTest, ManyCallsRunAtOnce) {
  start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  // Eight threads each make 25 keep-alive calls, so calls run at once across connections.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      auto c = client();
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      for (int i = 0; i < 25; ++i) {
        auto r = c.Post("/__zavik/call",
                        R"({"name":"main.App.Add","args":[)" + std::to_string(t) + "," + std::to_string(i * 100) + "]}",
                        "application/json");
        // t + i*100 is unique per call, because t < 8 and i*100 steps by 100. For example, t=3 and
        // i=4 expect 403. A reply delivered to the wrong call therefore cannot match.
        if (!r || r->body != R"({"result":)" + std::to_string(t + i * 100) + "}") ++wrong;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(BrowserShellTest, WindowOperationsApplyToTheMainWindow) {
  start();
  struct Step {
    std::string name, args, reply;
  } steps[] = {
      {"window.Show", "[]", R"({"result":null})"},
      {"window.SetSize", "[1200,800]", R"({"result":null})"},
      {"window.SetMinSize", "[800,600]", R"({"result":null})"},
      {"window.Center", "[]", R"({"result":null})"},
      {"window.SetBackgroundColour", "[63,14,64,255]", R"({"result":null})"},
      {"window.ToggleMaximise", "[]", R"({"result":null})"},
      {"window.Minimise", "[]", R"({"result":null})"},
      // Refused operations change nothing.
      {"window.SetSize", "[-1,5]", R"({"error":"window.SetSize: -1 is outside 0..100000"})"},
      {"window.SetSize", R"(["wide",5])", R"({"error":"window.SetSize: argument 1: expected integer*)"},
      {"window.SetBackgroundColour", "[256,0,0,0]", R"({"error":"window.SetBackgroundColour: 256 is outside 0..255"})"},
      {"window.SetBackgroundColour", "[1,2,3]",
       R"({"error":"window.SetBackgroundColour: expected 4 arguments, got 3"})"},
      {"window.Center", "[1]", R"({"error":"window.Center: expected 0 arguments, got 1"})"},
  };
  // Every window operation answers 200. Refused ones return an error naming the operation and
  // leave the window's state as it was.
  for (const auto& s : steps) {
    Reply r = call(s.name, s.args);
    EXPECT_EQ(r.status, 200) << s.name;
    expectReply(r.body, s.reply, s.name + s.args);
  }
  // The state below is checked after the refused steps too, so it also proves those steps changed
  // nothing.
  auto st = window->state();
  EXPECT_TRUE(st.visible);
  EXPECT_EQ(st.width, 1200);
  EXPECT_EQ(st.height, 800);
  EXPECT_EQ(st.minWidth, 800);
  EXPECT_EQ(st.minHeight, 600);
  EXPECT_EQ(st.centred, 1);  // not centred at creation in this fixture
  EXPECT_EQ((std::array{st.r, st.g, st.b, st.a}), (std::array{63, 14, 64, 255}));
  EXPECT_TRUE(st.maximised);
  EXPECT_TRUE(st.minimised);
  // ToggleMaximise flips maximised back off; Hide clears visible.
  call("window.ToggleMaximise", "[]");
  call("window.Hide", "[]");
  st = window->state();
  EXPECT_FALSE(st.maximised);
  EXPECT_FALSE(st.visible);

  // A second window does not take the page's operations.
  WindowOptions huddle;
  huddle.name = "huddle";
  huddle.startPath = "/huddle";
  auto h = shell->createWindow(huddle);
  // Page calls on window.* act on the main window alone: the second window keeps the width of 800
  // the test expects, while the main window takes 300.
  call("window.SetSize", "[300,200]");
  EXPECT_EQ(window->state().width, 300);
  EXPECT_EQ(std::dynamic_pointer_cast<BrowserWindow>(h)->state().width, 800);
  EXPECT_EQ(shell->windowNamed("huddle"), h);
}

TEST_F(BrowserShellTest, QuitEndsRunAfterTheShutdownHook) {
  start();
  EXPECT_FALSE(runDone);
  Reply r = call("window.Quit", "[]");
  // The reply arrives before run() ends, so the page still gets its answer.
  EXPECT_EQ(r.body, R"({"result":null})");
  runner.join();
  EXPECT_TRUE(runDone);
  EXPECT_TRUE(runOk);
  // The shutdown hook set in start() must have run by the time run() returns.
  EXPECT_TRUE(hookRan);
  EXPECT_EQ(connectTo(port), -1) << "the listener is closed once run() returns";
}

TEST_F(BrowserShellTest, ClosingTheLastWindowQuits) {
  start();
  WindowOptions o;
  o.name = "huddle";
  o.hidden = true;
  auto h = shell->createWindow(o);
  // Closing a window that is not the last does not end run().
  h->close();
  EXPECT_FALSE(runDone);
  bool closedHook = false;
  // onClosed fires during close() itself, since closedHook is checked right after with no wait.
  window->onClosed([&] { closedHook = true; });
  window->close();
  EXPECT_TRUE(closedHook);
  runner.join();
  EXPECT_TRUE(runDone);
}

TEST_F(BrowserShellTest, ClipboardLivesInMemory) {
  start();
  // The clipboard starts empty and is held by the shell. Page calls and the host's clipboardText
  // and setClipboardText calls see the same text.
  EXPECT_EQ(call("clipboard.GetText", "[]").body, R"({"result":""})");
  EXPECT_EQ(call("clipboard.SetText", R"(["héllo\nworld"])").body, R"({"result":null})");
  EXPECT_EQ(call("clipboard.GetText", "[]").body, R"({"result":"héllo\nworld"})");
  EXPECT_EQ(*shell->clipboardText(), "héllo\nworld");
  ASSERT_TRUE(shell->setClipboardText("from the host"));
  EXPECT_EQ(call("clipboard.GetText", "[]").body, R"({"result":"from the host"})");
  EXPECT_THAT(call("clipboard.SetText", "[1]").body,
              StartsWith(R"({"error":"clipboard.SetText: argument 1: expected string)"));
}

TEST_F(BrowserShellTest, DialogQueueAnswersTheNextDialogs) {
  start();
  // With nothing queued, a dialog answers with an error rather than waiting.
  EXPECT_EQ(call("main.App.PickFile", "[]").body, R"({"error":"no file dialog available"})");
  EXPECT_EQ(call("dialog.Queue", R"(["/tmp/report.pdf"])").body, R"({"result":null})");
  // A queued null is answered as a cancelled dialog. Entries are taken first in, first out, one
  // per dialog.
  EXPECT_EQ(call("dialog.Queue", "[null]").body, R"({"result":null})");
  EXPECT_EQ(call("main.App.PickFile", "[]").body, R"({"result":"/tmp/report.pdf"})");
  EXPECT_EQ(call("main.App.SaveFile", "[]").body, R"({"result":null})");  // cancelled
  EXPECT_EQ(call("main.App.SaveFile", "[]").body, R"({"error":"no file dialog available"})");
  // Refused Queue calls add nothing, so the next dialog below still finds an empty queue.
  EXPECT_EQ(call("dialog.Queue", "[]").body, R"({"error":"dialog.Queue: expected 1 argument, got 0"})");
  EXPECT_THAT(call("dialog.Queue", "[5]").body,
              StartsWith(R"({"error":"dialog.Queue: argument 1: expected string or null)"));
  EXPECT_EQ(call("main.App.PickFile", "[]").body, R"({"error":"no file dialog available"})");
}

// ---------------------------------------------------------------- events

TEST_F(BrowserShellTest, EveryEventReachesEveryPageInOrder) {
  start();
  // Two pages hold streams at once, and eventStreams() must count both before any event is sent.
  SseReader a(port, kKey), c(port, kKey);
  ASSERT_EQ(a.status(), 200);
  EXPECT_EQ(a.contentType(), "text/event-stream");
  EXPECT_EQ(a.encoding(), "");
  ASSERT_EQ(shell->eventStreams(), 2u);
  // Two emitters at once: each page must see the same single order, each emitter's events in its order.
  auto emitter = [&](const char* tag) {
    for (int i = 0; i < 100; ++i)
      shell->emit("test:event", R"({"tag":")" + std::string(tag) + R"(","i":)" + std::to_string(i) + "}");
  };
  std::thread t1(emitter, "x"), t2(emitter, "y");
  t1.join();
  t2.join();
  shell->emit("toggle-logs", "null");
  // An empty payload is expected to arrive as null.
  shell->emit("empty", "");
  // This payload has line breaks, and it is expected back on one data line with each line break
  // turned into a space.
  shell->emit("lines", "{\n  \"a\": 1\n}");
  // 203 messages: 2 x 100 from the emitters plus the three single emits.
  ASSERT_TRUE(a.waitMessages(203));
  ASSERT_TRUE(c.waitMessages(203));
  auto ma = a.messages(), mc = c.messages();
  EXPECT_EQ(ma, mc);
  int nextX = 0, nextY = 0;
  for (size_t i = 0; i < 200; ++i) {
    auto v = json::parse(ma[i]);
    ASSERT_TRUE(v) << ma[i];
    EXPECT_EQ((*v)["name"], "test:event");
    // Each tag keeps its own counter, so the i values must run 0..99 per tag, whatever the
    // interleaving.
    int& next = (*v)["data"]["tag"] == "x" ? nextX : nextY;
    EXPECT_EQ((*v)["data"]["i"], next++);
  }
  EXPECT_EQ(nextX, 100);
  EXPECT_EQ(nextY, 100);
  EXPECT_EQ(ma[200], R"({"name":"toggle-logs","data":null})");
  EXPECT_EQ(ma[201], R"({"name":"empty","data":null})");
  EXPECT_EQ(ma[202], R"({"name":"lines","data":{   "a": 1 }})");
  EXPECT_TRUE(a.other().empty());

  // The app's own events travel the same way.
  app->log("INFO", "hello log");
  ASSERT_TRUE(a.waitMessages(204));
  EXPECT_THAT(a.messages()[203], StartsWith(R"({"name":"log-entry","data":{"timestamp":")"));
  EXPECT_THAT(a.messages()[203], HasSubstr(R"("level":"INFO","message":"hello log"})"));
}

TEST_F(BrowserShellTest, APageThatNeverReadsDoesNotHoldUpEmitOrOtherPages) {
  BrowserShellTuning t;
  // Small queue bounds (64 events, 1 MiB) so the stuck page passes them quickly.
  t.maxQueuedEvents = 64;
  t.maxQueuedBytes = size_t(1) << 20;
  start({}, t);
  int stuck = connectTo(port);
  ASSERT_GE(stuck, 0);
  // A 4096-byte receive buffer on the stuck socket, which never reads, makes the shell's writes to
  // it back up early.
  int small = 4096;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(stuck, "GET /__zavik/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nX-Zavik-Key: " + kKey + "\r\n\r\n");
  SseReader good(port, kKey);
  for (int i = 0; i < 100 && shell->eventStreams() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(shell->eventStreams(), 2u);

  // Each event carries 16 KiB of padding. 1500 of them make about 24 MiB, far beyond the socket
  // buffers and the queue bound together.
  const std::string pad(16 << 10, 'x');
  const int n = 1500;  // 24 MiB: far more than socket buffers and the queue bound together
  std::chrono::nanoseconds slowest{0};
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    shell->emit("big", R"({"i":)" + std::to_string(i) + R"(,"pad":")" + pad + R"("})");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    // Keep the good page within its bound; the stuck one falls behind.
    if (i % 32 == 31) {
      ASSERT_TRUE(good.waitMessages(size_t(i - 16))) << i;
    }
  }
  ASSERT_TRUE(good.waitMessages(n));
  auto msgs = good.messages();
  for (int i = 0; i < n; ++i)
    ASSERT_THAT(msgs[i], StartsWith(R"({"name":"big","data":{"i":)" + std::to_string(i) + ",")) << i;
  // Measured per emit call: a full page queue must not make emit wait.
  EXPECT_LT(slowest, 1s) << "emit must never wait for a page";
  for (int i = 0; i < 500 && shell->eventStreams() > 1; ++i) std::this_thread::sleep_for(10ms);
  // The stuck page is dropped once it passes its bound, leaving one stream.
  EXPECT_EQ(shell->eventStreams(), 1u) << "the page that fell behind is dropped";
  ::close(stuck);
}

TEST_F(BrowserShellTest, HeartbeatsKeepStreamsAliveAndFindDeadPages) {
  BrowserShellTuning t;
  // A 50 ms heartbeat makes the pings, and the finding of a dead page, quick enough to test.
  t.heartbeat = 50ms;
  start({}, t);
  SseReader live(port, kKey);
  EXPECT_TRUE(live.waitPings(3));

  int dead = connectTo(port);
  sendAll(dead, "GET /__zavik/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Zavik-Key: " + kKey +
                    "\r\n\r\n");
  // The head arrives before the socket is closed, so the stream was registered; the count of two
  // confirms it.
  EXPECT_THAT(readHeaders(dead), StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(shell->eventStreams(), 2u);
  ::close(dead);
  // A write to the closed socket is expected to fail within 3 s, and the shell then drops the
  // stream.
  for (int i = 0; i < 300 && shell->eventStreams() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shell->eventStreams(), 1u);
}

TEST_F(BrowserShellTest, TooManyEventStreamsAreRefused) {
  BrowserShellTuning t;
  t.maxEventStreams = 2;
  start({}, t);
  SseReader a(port, kKey), c(port, kKey), d(port, kKey);
  EXPECT_EQ(a.status(), 200);
  EXPECT_EQ(c.status(), 200);
  // The third stream is answered 503 once two are open.
  EXPECT_EQ(d.status(), 503);
}

TEST_F(BrowserShellTest, QuitClosesOpenEventStreams) {
  start();
  SseReader a(port, kKey);
  ASSERT_EQ(a.status(), 200);
  call("window.Quit", "[]");
  runner.join();
  // Quit must end open streams, so the reader's Get returns on its own.
  EXPECT_TRUE(a.waitEnded(5s));
}

// ---------------------------------------------------------------- local web front

TEST_F(BrowserShellTest, WithoutAFrontEverythingElseIsNotFound) {
  start();
  auto c = client();
  // Without a front, every path outside the shell's own answers 404 with "not found".
  for (const char* path : {"/", "/index.html", "/api/v1/me"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "not found") << path;
  }
  // A request with a body is refused the same way.
  auto p = c.Post("/upload", std::string(100000, 'x'), "application/octet-stream");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 404);
}

TEST_F(BrowserShellTest, FrontResponsesInEachBodyForm) {
  Front front;
  start(front.handler());
  auto c = client();
  // The plain body path: the status, headers and body the front set come through.
  auto owned = c.Get("/hello");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->status, 201);
  EXPECT_EQ(owned->body, "hello from /hello");
  EXPECT_EQ(owned->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(owned->get_header_value("Connection"), "close");  // httplib client asked for it; the front's own is dropped
  EXPECT_EQ(owned->get_header_value_count("Connection"), 1u);

  // A static body arrives whole, with a Content-Length that matches it.
  auto st = c.Get("/static");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->body.size(), staticPayload().size());
  EXPECT_TRUE(st->body == staticPayload());
  EXPECT_EQ(st->get_header_value("Content-Length"), std::to_string(staticPayload().size()));

  // A streamed body arrives chunked and complete.
  auto stream = c.Get("/stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->get_header_value("Transfer-Encoding"), "chunked");
  std::string want;
  for (int i = 0; i < 100; ++i) want += "chunk " + std::to_string(i) + "\n";
  EXPECT_EQ(stream->body, want);

  auto thrown = c.Get("/throw");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  // A front that throws does not stop the next request from being answered.
  EXPECT_EQ(c.Get("/hello")->status, 201);
}

TEST_F(BrowserShellTest, RequestBodiesStreamToTheFrontWhole) {
  Front front;
  start(front.handler());
  auto c = client();
  struct Case {
    const char* what;
    size_t size;
    bool chunked;
  } cases[] = {{"empty", 0, false}, {"small", 100000, false}, {"large", 5u << 20, false}, {"chunked", 5u << 20, true}};
  for (const auto& k : cases) {
    std::string body(k.size, '\0');
    // A letter pattern that does not repeat every 26 bytes. For example, byte 1 is 'a' + 7919 % 26
    // = 'a' + 15 = 'p'.
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7919) % 26);
    httplib::Result r = k.chunked ? c.Post(
                                        "/echo",
                                        [&body](size_t off, httplib::DataSink& sink) {
                                          // The provider sends 64 KiB per call and ends the body
                                          // with done() once the offset reaches the end.
                                          if (off >= body.size()) {
                                            sink.done();
                                            return true;
                                          }
                                          sink.write(body.data() + off, std::min<size_t>(65536, body.size() - off));
                                          return true;
                                        },
                                        "application/octet-stream")
                                  : c.Post("/echo", body, "application/octet-stream");
    ASSERT_TRUE(r) << k.what;
    // The reply carries the size and hash the front computed, with no " cancelled" suffix.
    EXPECT_EQ(r->body, std::to_string(k.size) + " " + std::to_string(fnv(body))) << k.what;
  }
}

TEST_F(BrowserShellTest, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  Front front;
  start(front.handler());
  std::string hostKey = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Zavik-Key: " + kKey + "\r\n";
  // A body the front ignores that holds what looks like a request of its own; a large one is not
  // drained but ends the connection after the answer.
  for (size_t size : {size_t(200000), size_t(3) << 20}) {
    int s = connectTo(port);
    // The body starts with what looks like a full keyed request and is padded with 'b' to size:
    // 200000 bytes, then 3 MiB.
    std::string body = "GET /inside HTTP/1.1\r\n" + hostKey + "\r\n";
    body.resize(size, 'b');
    // Sending runs on its own thread, because send can block once the shell stops reading a body
    // the front ignored.
    std::thread sender([&] {
      sendAll(s, "POST /ignore HTTP/1.1\r\n" + hostKey + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body);
    });
    std::string resp = readAll(s, 3000ms);
    ::shutdown(s, SHUT_RDWR);
    sender.join();
    ::close(s);
    EXPECT_THAT(resp, StartsWith("HTTP/1.1 200")) << size;
    // The reply ends with the front's "ignored": one answer only, with no reply to the embedded
    // request.
    EXPECT_THAT(resp, ::testing::EndsWith("ignored")) << size << ": one answer only";
    if (size > (1u << 20)) {
      // The 3 MiB body is not drained, so the shell must close the connection after its answer.
      EXPECT_THAT(resp, HasSubstr("Connection: close")) << size;
    }
  }
  EXPECT_EQ(call("main.App.Add", "[1,2]").body, R"({"result":3})");
  std::lock_guard l(front.mu);
  // The "/inside" request inside the body must never have reached the front.
  for (const auto& r : front.seen) EXPECT_NE(r.path, "/inside") << "a request inside an unread body ran";
}

TEST_F(BrowserShellTest, APageThatGoesAwayCancelsItsRequest) {
  Front front;
  BrowserShellTuning t;
  t.inlineFront = false;  // this front blocks on a path of its own
  start(front.handler(), t);
  std::string hostKey = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Zavik-Key: " + kKey + "\r\n";

  int s = connectTo(port);
  sendAll(s, "GET /slow HTTP/1.1\r\n" + hostKey + "\r\n");
  // The close comes while /slow is still polling its cancel flag, so the shell must flag it in the
  // handler phase.
  std::this_thread::sleep_for(300ms);
  ::close(s);
  EXPECT_TRUE(front.waitFor([&] { return front.slowCancelled; }, 5s)) << "handler phase";

  s = connectTo(port);
  sendAll(s, "GET /slowstream HTTP/1.1\r\n" + hostKey + "\r\n");
  // Reading the head shows the stream has started; closing now must end it in the streaming phase.
  EXPECT_THAT(readHeaders(s), StartsWith("HTTP/1.1 200"));
  ::close(s);
  EXPECT_TRUE(front.waitFor([&] { return front.streamCancelled; }, 5s)) << "streaming phase";
}

// ---------------------------------------------------------------- floods

size_t rssBytes() {
  // Resident size from the VmRSS line in kB, returned as bytes. It is 0 when the file cannot be
  // read or has no such line.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
  std::fclose(f);
  return kb * 1024;
}

// The largest resident size seen while it lives.
class RssWatch {
 public:
  // Samples the resident size every 10 ms on its own thread until end().
  RssWatch()
      : t_([this] {
          while (!stop_) {
            max_ = std::max<size_t>(max_, rssBytes());
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~RssWatch() { end(); }
  size_t end() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    // A last sample after the join, so a peak at the very end is counted.
    return max_ = std::max<size_t>(max_, rssBytes());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> max_{0};
  // Declared after stop_ and max_, so both are built before the thread that reads them starts.
  std::thread t_;
};

// Sends `head`, then filler bytes up to `total` until the server stops taking them; the bytes sent.
size_t pour(int port, const std::string& head, size_t total, bool chunked = false) {
  // Returns 0 when nothing listens.
  int s = connectTo(port);
  if (s < 0) return 0;
  sendAll(s, head);
  std::string block(1 << 20, 'a');
  // In chunked mode, each block is one chunk with a size line declaring 100000 in hex (1 MiB), so
  // the framing stays valid for as long as the shell reads.
  if (chunked) block = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  size_t sent = 0;
  // A 30 s cap ends a pour that the shell neither reads nor refuses.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (sent < total && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::send(s, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::close(s);
  // Fewer bytes than total means the shell stopped taking them or hung up.
  return sent;
}

TEST_F(BrowserShellTest, FloodsLeaveMemoryFlat) {
  start();
  // The first call warms the shell up before the idle size is taken.
  ASSERT_EQ(call("main.App.Add", "[1,2]").body, R"({"result":3})");
  const size_t idle = rssBytes();
  const size_t gib = size_t(1) << 30;
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  RssWatch watch;
  // A request line that never ends.
  EXPECT_LT(pour(port, "GET /", gib), gib) << "the server hangs up";
  // A header that never ends.
  EXPECT_LT(pour(port, "GET / HTTP/1.1\r\n" + host + "X-Long: ", gib), gib);
  // 1 GiB bodies without admission, declared and chunked.
  EXPECT_LT(pour(port,
                 "POST /__zavik/call HTTP/1.1\r\n" + host +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(gib) + "\r\n\r\n",
                 gib),
            gib);
  // A chunked upload without admission, to a front path, is cut short like the others.
  EXPECT_LT(pour(port, "POST /api/v1/upload HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", gib, true),
            gib);
  // With the key, a declared body above the call's cap is refused before it is read.
  int s = connectTo(port);
  sendAll(s, "POST /__zavik/call HTTP/1.1\r\n" + host + "X-Zavik-Key: " + kKey +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(gib) + "\r\n\r\n");
  // A declared body above the call cap answers 413 from the head alone, with no body sent.
  EXPECT_THAT(readHeaders(s), StartsWith("HTTP/1.1 413"));
  ::close(s);
  size_t peak = watch.end();
  // Peak resident size across all floods must stay within 50 MiB of idle.
  EXPECT_LT(peak, idle + (size_t(50) << 20)) << "idle " << idle << ", peak " << peak;
  EXPECT_EQ(call("main.App.Add", "[2,2]").body, R"({"result":4})");
}

TEST_F(BrowserShellTest, AKeyedCallIsAnsweredWithin1sWhile500SlowClientsAreConnected) {
  start();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 500; ++i) {
    int s = connectTo(port);
    ASSERT_GE(s, 0) << i;
    // Each connection sends a request line and Host but never the blank line that ends the head.
    sendAll(s, "GET / HTTP/1.1\r\n" + host);
    slow.push_back(s);
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // One header line per client and second, never the end of the head.
    while (!stop) {
      // About once a second, each client gets one more header line.
      for (int s : slow) ::send(s, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
      // The sleep is cut into 10 ms steps, so setting stop ends the thread promptly.
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(10ms);
    }
  });
  const size_t idle = rssBytes();
  std::chrono::nanoseconds slowest{0};
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // Each keyed call must answer within 1 s while the 500 slow heads stay open.
    Reply r = call("main.App.Add", "[" + std::to_string(i) + ",1]");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.body, R"({"result":)" + std::to_string(i + 1) + "}");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(slowest, 1s);
  // The slow clients must not grow resident size by 50 MiB or more.
  EXPECT_LT(rssBytes(), idle + (size_t(50) << 20));
  stop = true;
  drip.join();
  for (int s : slow) ::close(s);
}

// ---------------------------------------------------------------- the real program

#ifdef ZAVIK_EXE
struct Program {
  pid_t pid = -1;
  int out = -1, err = -1;

  // Reads standard output up to the first line end.
  std::string firstLine() {
    // Reads one byte at a time, so nothing past the line is taken from the pipe.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(out, &c, 1) == 1) line += c;
    return line;
  }
  // The exit status, or -1 after killing a program that did not end within `t`.
  int wait(std::chrono::milliseconds t = 10s) {
    // Polls every 10 ms. It returns the exit code, or -1 for a signal death or a kill after t.
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + t; std::chrono::steady_clock::now() < until;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  // Only the pipe ends are closed here; wait() is what reaps the child.
  ~Program() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

// Runs the real program with the browser key (and more) in its environment.
void spawnProgram(Program& p, const std::vector<std::string>& extraEnv, std::vector<std::string> args) {
  // One pipe each for the child's stdout and stderr.
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  // The read ends are closed in the child, so only the parent holds them.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // The key, BROWSER and the display variables are removed, so only extraEnv sets them and the
    // child cannot find a display or opener from the test's own environment.
    if (!v.starts_with("ZAVIK_BROWSER_KEY=") && !v.starts_with("BROWSER=") && !v.starts_with("DISPLAY=") &&
        !v.starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(*e);
  }
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = ZAVIK_EXE;
  // The program path also becomes argv[0].
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // ASSERT returns from this function on failure, leaving p.pid at -1.
  ASSERT_EQ(posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  p.out = out[0];
  p.err = err[0];
}

int portOfLine(const std::string& line) {
  const std::string head = "http://127.0.0.1:";
  if (!line.starts_with(head)) return 0;
  return std::atoi(line.c_str() + head.size());
}

TEST(BrowserShellProgram, PrintsTheAddressAndQuitsOnRequest) {
  Program p;
  spawnProgram(p, {"ZAVIK_BROWSER_KEY=" + kKey}, {"--shell=browser", "--no-open", "--listen=127.0.0.1:0"});
  std::string line = p.firstLine();
  // Exactly http://127.0.0.1:PORT/?key=KEY and a line break.
  const std::string head = "http://127.0.0.1:", tail = "/?key=" + kKey + "\n";
  // The port is what remains between head and tail, and it must be digits only.
  ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
  std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
  int port = std::stoi(digits);

  httplib::Client cli("127.0.0.1", port);
  auto page = cli.Get(("/?key=" + kKey).c_str());
  ASSERT_TRUE(page);
  // Opening the printed address answers a redirect, as in a browser.
  EXPECT_EQ(page->status, 302);
  auto r =
      cli.Post("/__zavik/call", {{"X-Zavik-Key", kKey}}, R"({"name":"window.Quit","args":[]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"result":null})");
  // Quit makes the program exit with status 0.
  EXPECT_EQ(p.wait(), 0);
}

TEST(BrowserShellProgram, TheOpenerGetsASingleUseCodeNeverTheKey) {
  char dir[] = "/tmp/zv-opener-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::string script = std::string(dir) + "/open.sh", seen = std::string(dir) + "/url";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    // "%%s" becomes %s in the script. The script writes its first argument to a temporary file and
    // renames it, so the polling loop never reads a half-written URL.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s' \"$1\" > %s.tmp && mv %s.tmp %s\n", seen.c_str(), seen.c_str(),
                 seen.c_str());
    std::fclose(f);
    ::chmod(script.c_str(), 0700);
  }
  Program p;
  spawnProgram(p, {"ZAVIK_BROWSER_KEY=" + kKey, "BROWSER=" + script}, {"--shell=browser", "--listen=127.0.0.1:0"});
  int port = portOfLine(p.firstLine());
  ASSERT_GT(port, 0);
  std::string url;
  // Polls for up to 5 s (500 x 10 ms) for the opener to run.
  for (int i = 0; i < 500 && url.empty(); ++i) {
    if (FILE* f = std::fopen(seen.c_str(), "r")) {
      char buf[512] = {};
      url = std::string(buf, std::fread(buf, 1, sizeof buf - 1, f));
      std::fclose(f);
    }
    if (url.empty()) std::this_thread::sleep_for(10ms);
  }
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/?code=";
  ASSERT_THAT(url, StartsWith(prefix));
  EXPECT_EQ(url.find(kKey), std::string::npos) << "the key never goes into a command line";
  // Keeps only the path and code, to replay against the same port.
  std::string target = url.substr(url.find("/?code="));

  httplib::Client cli("127.0.0.1", port);
  auto first = cli.Get(target);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, StartsWith("zavik_session="));
  auto again = cli.Get(target);
  ASSERT_TRUE(again);
  // The same code a second time is refused, so a code admits only once.
  EXPECT_EQ(again->status, 403) << "a code admits once";
  // The cookie from the code admits a typed-address page load.
  auto page = cli.Get("/", {{"Cookie", cookie.substr(0, cookie.find(';'))}, {"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  auto r =
      cli.Post("/__zavik/call", {{"X-Zavik-Key", kKey}}, R"({"name":"window.Quit","args":[]})", "application/json");
  ASSERT_TRUE(r);
  // Removal of the files and the directory comes after the program has exited.
  EXPECT_EQ(p.wait(), 0);
  std::remove(seen.c_str());
  std::remove(script.c_str());
  ::rmdir(dir);
}

TEST(BrowserShellProgram, AShortKeyRefusesToStart) {
  Program p;
  // A 16-character key must stop the program before it prints an address.
  spawnProgram(p, {"ZAVIK_BROWSER_KEY=0123456789abcdef"}, {"--shell=browser", "--no-open", "--listen=127.0.0.1:0"});
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.firstLine(), err;
  char buf[4096];
  // Read after exit, so the loop ends at end of file once all of stderr is in.
  for (ssize_t n; (n = ::read(p.err, buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
  EXPECT_EQ(out, "") << "no address is printed";
  EXPECT_THAT(err, HasSubstr("ZAVIK_BROWSER_KEY must be at least 32 characters"));
  // Exactly one line of error output.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}
#endif

}  // namespace
