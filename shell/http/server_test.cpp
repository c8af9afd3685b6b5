#include "shell/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in the sanitizer's quarantine (256 MB by default), which would hide what the
// memory checks below look for.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
#endif

namespace zv::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client socket: tests send exactly the bytes of each attack.
class Conn {
 public:
  // rcvbuf: a receive buffer this small, set before connecting (the window is fixed then).
  explicit Conn(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ok_(o.ok_), in_(std::move(o.in_)) {}

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False once the peer stops taking bytes (closed or reset).
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }

  // Reads what arrives within the wait; false at EOF or error.
  bool readSome(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, size_t(n));
    return true;
  }

  // True when the peer closed (EOF or reset) within the wait.
  bool closedWithin(std::chrono::milliseconds wait) {
    auto end = Clock::now() + wait;
    while (Clock::now() < end) {
      if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms)) return true;
    }
    return false;
  }

  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    bool ok = false;
  };

  // One reply, framed by Content-Length or chunked encoding (or the close).
  Reply reply(std::chrono::milliseconds wait = 5s, bool headOnly = false) {
    Reply r;
    auto end = Clock::now() + wait;
    auto more = [&] {
      if (Clock::now() >= end) return false;
      return readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms);
    };
    size_t he;
    while ((he = in_.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return r;
    r.head = in_.substr(0, he + 4);
    in_.erase(0, he + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    auto lower = r.head;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (headOnly || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (auto p = lower.find("content-length: "); p != std::string::npos) {
      size_t len = std::stoull(lower.substr(p + 16));
      while (in_.size() < len)
        if (!more()) return r;
      r.body = in_.substr(0, len);
      in_.erase(0, len);
      r.ok = true;
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = in_.find("\r\n")) == std::string::npos)
          if (!more()) return r;
        size_t len = std::stoull(in_.substr(0, le), nullptr, 16);
        while (in_.size() < le + 2 + len + 2)
          if (!more()) return r;
        r.body += in_.substr(le + 2, len);
        in_.erase(0, le + 2 + len + 2);
        if (len == 0) break;
      }
      r.ok = true;
    } else {
      while (more()) {
      }
      r.body = std::move(in_);
      in_.clear();
      r.ok = true;
    }
    return r;
  }

  std::string& pending() { return in_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Fixture {
  std::unique_ptr<Server> server;
  uint16_t port = 0;

  explicit Fixture(Options o) {
    auto s = Server::start(std::move(o));
    if (!s) throw std::runtime_error(s.error().text());
    server = std::move(*s);
    port = server->port();
  }
};

Options echoOptions() {
  Options o;
  o.onHead = [](const WebRequest& head) {
    HeadDecision d;
    d.maxBody = head.path == "/upload" ? (1ull << 40) : 1024;
    return d;
  };
  o.handler = [](WebRequest& req) {
    WebResponse r;
    std::string body;
    char buf[8192];
    for (size_t n; (n = req.body(buf, sizeof buf)) > 0;) body.append(buf, n);
    r.headers.emplace_back("Content-Type", "text/plain");
    r.body = req.method + " " + req.path + " q=" + req.rawQuery + " body=" + body;
    return r;
  };
  return o;
}

TEST(HttpServer, RequestsKeepAliveAndTargets) {
  Fixture f(echoOptions());
  Conn c(f.port);
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string request, body;
  } cases[] = {
      {"GET /a%20b/c?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a b/c q=x=1 body="},
      // A second "?" is legal in a target; the query starts at the first one.
      {"GET /p?u=http://x/?y=2&z HTTP/1.1\r\nHost: h\r\n\r\n", "GET /p q=u=http://x/?y=2&z body="},
      {"POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST /e q= body=hello"},
      {"POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST /e q= body=abcde"},
      {"GET /%zz%4 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /%zz%4 q= body="},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.reply();
    ASSERT_TRUE(r.ok) << tc.request;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.head.find("Connection: close"), std::string::npos);
  }
  // HEAD: the length of the body it would get, no body bytes; the next reply follows right after.
  ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\nGET /n HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto h = c.reply(5s, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: 16"), std::string::npos) << h.head;
  auto n = c.reply();
  EXPECT_EQ(n.body, "GET /n q= body=");
  EXPECT_NE(n.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(HttpServer, HeadDecisionAnswersWithoutHandler) {
  std::atomic<int> calls{0};
  Options o;
  o.onHead = [](const WebRequest& head) {
    HeadDecision d;
    if (head.path == "/deny") {
      d.status = 403;
      d.headers = {{"X-Why", "no"}, {"Bad\r\nInjected", "x"}, {"X-Split", "a\r\nInjected: y"}};
      d.body = "denied";
    }
    return d;
  };
  o.handler = [&](WebRequest&) {
    ++calls;
    return WebResponse{.body = "ok"};
  };
  Fixture f(o);
  Conn c(f.port);
  ASSERT_TRUE(c.send("GET /deny HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.reply();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "denied");
  EXPECT_NE(r.head.find("X-Why: no"), std::string::npos);
  EXPECT_EQ(r.head.find("Injected"), std::string::npos);
  // No body declared: the connection stays usable.
  ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.reply().body, "ok");
  // A refused request that declared a body ends its connection: the body is never parsed.
  Conn d(f.port);
  ASSERT_TRUE(
      d.send("POST /deny HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n"
             "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n\r\n\r\n\r\n\r\n"));
  auto rd = d.reply();
  EXPECT_EQ(rd.status, 403);
  EXPECT_NE(rd.head.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(d.closedWithin(3s));
  EXPECT_EQ(d.pending(), "");
  EXPECT_EQ(calls.load(), 1);
}

// Answers decided with the head are written from the loop itself, straight from the caller's bytes:
// a burst of requests in one packet comes back whole and in order, a body larger than the socket's
// buffer is finished later, and a client that stops reading is still dropped at the stall limit.
TEST(HttpServer, HeadDecisionRepliesFromTheLoop) {
  static const std::string big = [] {
    std::string b(8 << 20, '\0');  // beyond the server's send buffer
    for (size_t i = 0; i < b.size(); ++i) b[i] = char('a' + (i * 7 + i / 4093) % 26);
    return b;
  }();
  Options o;
  o.onHead = [](const WebRequest& head) {
    HeadDecision d;
    d.status = 200;
    d.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "3"}};
    if (head.path == "/big") d.staticBody = big;
    else d.body = "r" + head.path;
    return d;
  };
  Fixture f(o);
  Conn c(f.port);
  std::string burst;
  for (int i = 0; i < 300; ++i) burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  burst +=
      "HEAD /big HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /last HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(c.send(burst));
  for (int i = 0; i < 300; ++i) {
    auto r = c.reply();
    ASSERT_TRUE(r.ok) << i;
    ASSERT_EQ(r.body, "r/" + std::to_string(i));
    // The length is the server's own, never a stale one of the decision.
    ASSERT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos) << r.head;
  }
  auto h = c.reply(5s, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_NE(h.head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos) << h.head;
  auto b = c.reply(20s);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.body.size(), big.size());
  EXPECT_TRUE(b.body == big);
  EXPECT_EQ(c.reply().body, "r/last");

  // A client that asks for the large body and reads nothing is closed once the write makes no progress.
  o.limits.ioStall = 400ms;
  Fixture g(o);
  Conn s(g.port, 4096);
  ASSERT_TRUE(s.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(s.closedWithin(5s));
  EXPECT_LT(s.pending().size(), big.size());
}

TEST(HttpServer, OversizedBodiesRefusedAndNeverParsedAsRequests) {
  std::atomic<int> smuggled{0};
  Options o = echoOptions();
  auto inner = o.handler;
  o.handler = [&, inner](WebRequest& req) {
    if (req.path == "/smuggled") ++smuggled;
    return inner(req);
  };
  Fixture f(o);
  const std::string smuggle = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  // Declared far above the cap: refused at once, nothing of it read.
  {
    Conn c(f.port);
    auto t0 = Clock::now();
    ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n" + smuggle));
    auto r = c.reply();
    EXPECT_EQ(r.status, 413);
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(c.closedWithin(4s));
  }
  // Chunked beyond the cap: cut while it arrives.
  {
    Conn c(f.port);
    std::string chunk(1000, 'x');
    std::string req = "POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) req += "3e8\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n" + smuggle;
    c.send(req);
    auto r = c.reply();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.closedWithin(4s));
  }
  // Admitted, but the handler never reads it: answered, then closed; the body is not a request.
  Options lazy;
  lazy.onHead = [](const WebRequest&) { return HeadDecision{.maxBody = 1 << 20}; };
  lazy.handler = [&](WebRequest& req) {
    if (req.path == "/smuggled") ++smuggled;
    return WebResponse{.body = "lazy"};
  };
  Fixture g(lazy);
  {
    Conn c(g.port);
    std::string body = smuggle + std::string(600000, ' ');
    ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    std::thread t([&] { c.send(body); });
    auto r = c.reply();
    EXPECT_EQ(r.body, "lazy");
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closedWithin(4s));
    t.join();
  }
  EXPECT_EQ(smuggled.load(), 0);
}

TEST(HttpServer, HeadLimits) {
  Options o = echoOptions();
  o.limits.headDeadline = 1500ms;
  Fixture f(o);
  // An endless request line: refused once the cap is passed, with the memory it took bounded.
  {
    Conn c(f.port);
    long rss0 = rssKiB();
    ASSERT_TRUE(c.send("GET /"));
    std::string block(16384, 'a');
    size_t sent = 0;
    while (sent < (64u << 20) && c.send(block)) sent += block.size();
    // What the kernel buffers took is all that went in before the server closed.
    EXPECT_LT(sent, 32u << 20);
    EXPECT_LT(rssKiB() - rss0, 10 * 1024);
    auto r = c.reply(2s);
    if (r.ok) {
      EXPECT_EQ(r.status, 431);
    }
    EXPECT_TRUE(c.closedWithin(3s));
  }
  // A header line per 300 ms: closed at the deadline counted from the connection's start, though
  // every line arrived well within any per-read time-out.
  {
    Conn c(f.port);
    auto t0 = Clock::now();
    c.send("GET / HTTP/1.1\r\n");
    bool open = true;
    for (int i = 0; i < 20 && open; ++i) {
      std::this_thread::sleep_for(300ms);
      open = c.send("X-Slow-" + std::to_string(i) + ": 1\r\n") && !c.closedWithin(1ms);
    }
    auto elapsed = Clock::now() - t0;
    EXPECT_FALSE(open);
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_LT(elapsed, 2500ms);
  }
  // A kept connection gets the idle time to start its next request.
  Options k = echoOptions();
  k.limits.idleKeepAlive = 500ms;
  Fixture g(k);
  {
    Conn c(g.port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(c.reply().status, 200);
    auto t0 = Clock::now();
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_LT(Clock::now() - t0, 1500ms);
  }
  // Malformed heads get 400.
  for (std::string bad :
       {"GET / HTTP/9.9\r\n\r\n", "GET\x01 / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nNo colon\r\n\r\n"}) {
    Conn c(f.port);
    c.send(bad);
    auto r = c.reply(2s);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(c.closedWithin(3s));
  }
}

TEST(HttpServer, StreamedRepliesAndSinkFailure) {
  std::atomic<bool> sinkFailed{false};
  std::atomic<bool> cancelSeen{false};
  Options o;
  o.handler = [&](WebRequest& req) {
    WebResponse r;
    if (req.path == "/chunked") {
      r.stream = [](BodySink& s) {
        s.write("one,");
        s.write("");
        s.write("two");
      };
    } else if (req.path == "/sized") {
      r.headers.emplace_back("Content-Length", "6");
      r.stream = [](BodySink& s) {
        s.write("abc");
        s.write("def");
      };
    } else if (req.path == "/short") {
      r.headers.emplace_back("Content-Length", "10");
      r.stream = [](BodySink& s) { s.write("abc"); };
    } else if (req.path == "/endless") {
      r.stream = [&, cancelled = req.cancelled](BodySink& s) {
        std::string block(65536, 'z');
        while (s.write(block)) {
        }
        sinkFailed = true;
        cancelSeen = cancelled->load();
      };
    }
    return r;
  };
  Fixture f(o);
  Conn c(f.port);
  ASSERT_TRUE(c.send("GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.reply();
  EXPECT_EQ(r.body, "one,two");
  EXPECT_NE(r.head.find("Transfer-Encoding: chunked"), std::string::npos);
  ASSERT_TRUE(c.send("GET /sized HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.reply();
  EXPECT_EQ(r.body, "abcdef");
  EXPECT_EQ(r.head.find("chunked"), std::string::npos);
  ASSERT_TRUE(c.send("HEAD /chunked HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.reply(5s, true);
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(c.send("GET /sized HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.reply().body, "abcdef");
  // A producer that stops short of its stated length: the connection ends after what was sent.
  Conn s(f.port);
  ASSERT_TRUE(s.send("GET /short HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(s.closedWithin(3s));
  EXPECT_NE(s.pending().find("\r\n\r\nabc"), std::string::npos);
  // The client leaves a never-ending stream: the producer's write fails soon.
  Conn e(f.port);
  ASSERT_TRUE(e.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
  e.readSome(1s);
  e.close();
  for (int i = 0; i < 300 && !sinkFailed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sinkFailed.load());
  EXPECT_TRUE(cancelSeen.load());
}

TEST(HttpServer, CancelledWhenClientLeavesMidHandler) {
  std::atomic<bool> entered{false}, sawCancel{false};
  Options o;
  o.onHead = [](const WebRequest&) { return HeadDecision{.maxBody = 100}; };
  o.handler = [&](WebRequest& req) {
    char b[100];
    while (req.body(b, sizeof b) > 0) {
    }
    entered = true;
    for (int i = 0; i < 500 && !req.cancelled->load(); ++i) std::this_thread::sleep_for(10ms);
    sawCancel = req.cancelled->load();
    return WebResponse{.body = "late"};
  };
  Fixture f(o);
  for (std::string req :
       {"GET /w HTTP/1.1\r\nHost: h\r\n\r\n", "POST /w HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"}) {
    entered = sawCancel = false;
    Conn c(f.port);
    ASSERT_TRUE(c.send(req));
    for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered.load());
    auto t0 = Clock::now();
    c.close();
    for (int i = 0; i < 300 && !sawCancel; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sawCancel.load()) << req;
    EXPECT_LT(Clock::now() - t0, 1s);
  }
}

TEST(HttpServer, StopEndsStreamsAndIsIdempotent) {
  std::atomic<bool> streaming{false}, ended{false};
  Options o;
  o.handler = [&](WebRequest&) {
    WebResponse r;
    r.stream = [&](BodySink& s) {
      streaming = true;
      while (s.write("tick\n")) std::this_thread::sleep_for(5ms);
      ended = true;
    };
    return r;
  };
  Fixture f(o);
  Conn c(f.port);
  ASSERT_TRUE(c.send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 200 && !streaming; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(streaming.load());
  auto t0 = Clock::now();
  f.server->stop();
  EXPECT_TRUE(ended.load());
  EXPECT_LT(Clock::now() - t0, 2s);
  f.server->stop();
  EXPECT_TRUE(c.closedWithin(2s));
  Conn late(f.port);
  EXPECT_FALSE(late.ok() && late.send("GET / HTTP/1.1\r\n\r\n") && late.reply(1s).ok);
}

TEST(HttpServer, ListenFailures) {
  Options o;
  o.host = "not-an-address";
  auto s = Server::start(o);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("listen tcp not-an-address:0"), std::string::npos);
  Fixture f(Options{});
  Options same;
  same.port = f.port;
  auto again = Server::start(same);
  ASSERT_FALSE(again);  // no port sharing
}

// Samples the process's resident size while a flood runs.
class RssWatch {
 public:
  RssWatch()
      : base_(rssKiB()), peak_(base_), t_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), rssKiB());
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~RssWatch() { finish(); }
  long growthKiB() {
    finish();
    return peak_ - base_;
  }

 private:
  void finish() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

TEST(HttpServerFlood, SlowClientsDoNotStarveOthers) {
  Options o = echoOptions();
  o.maxWorkers = 4;  // slow heads must not hold handler threads
  Fixture f(o);
  RssWatch rss;
  std::vector<Conn> slow;
  for (int i = 0; i < 500; ++i) {
    slow.emplace_back(f.port);
    ASSERT_TRUE(slow.back().ok()) << i;
    ASSERT_TRUE(slow.back().send("GET /slow HTTP/1.1\r\nHost: h\r\n"));
  }
  std::vector<std::chrono::milliseconds> latencies;
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < slow.size(); ++i) slow[i].send("X-Line-" + std::to_string(round) + ": 1\r\n");
    auto t0 = Clock::now();
    Conn c(f.port);
    ASSERT_TRUE(c.send("POST /call HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"));
    auto r = c.reply(3s);
    latencies.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    EXPECT_EQ(r.body, "POST /call q= body={}");
    std::this_thread::sleep_for(100ms);
  }
  for (auto l : latencies) EXPECT_LT(l, 1s);
  EXPECT_LT(rss.growthKiB(), 50 * 1024);
  // Every slow client is still connected, waiting for its deadline.
  int open = 0;
  for (auto& c : slow) open += c.closedWithin(0ms) ? 0 : 1;
  EXPECT_EQ(open, 500);
}

TEST(HttpServerFlood, GigabyteStreamedThroughBothWays) {
  constexpr uint64_t kSize = 1ull << 30;
  Options o;
  o.onHead = [](const WebRequest&) { return HeadDecision{.maxBody = kSize}; };
  o.handler = [](WebRequest& req) {
    WebResponse r;
    if (req.path == "/upload") {
      uint64_t total = 0;
      std::vector<char> buf(1 << 16);
      for (size_t n; (n = req.body(buf.data(), buf.size())) > 0;) total += n;
      r.body = std::to_string(total);
    } else {
      r.headers.emplace_back("Content-Length", std::to_string(kSize));
      r.stream = [](BodySink& sink) {
        std::string block(1 << 16, 'd');
        for (uint64_t sent = 0; sent < kSize && sink.write(block); sent += block.size()) {
        }
      };
    }
    return r;
  };
  Fixture f(o);
  RssWatch rss;
  {
    Conn c(f.port);
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"));
    std::string block(1 << 20, 'u');
    for (uint64_t sent = 0; sent < kSize; sent += block.size()) ASSERT_TRUE(c.send(block));
    auto r = c.reply(30s);
    EXPECT_EQ(r.body, std::to_string(kSize));
  }
  {
    Conn c(f.port);
    ASSERT_TRUE(c.send("GET /download HTTP/1.1\r\nHost: h\r\n\r\n"));
    uint64_t got = 0;
    std::vector<char> buf(1 << 20);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      head.append(buf.data(), size_t(n));
    }
    got = head.size() - head.find("\r\n\r\n") - 4;
    while (got < kSize) {
      ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      got += uint64_t(n);
    }
    EXPECT_EQ(got, kSize);
  }
  EXPECT_LT(rss.growthKiB(), 50 * 1024);
}

}  // namespace
}  // namespace zv::httpd
