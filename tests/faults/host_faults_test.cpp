// Network faults against the real request layer: every binding answers an error, never a hang or a
// crash, within the client's time-out, and the error is readable text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/api_fixture.h"

using namespace std::chrono_literals;

namespace {

// Each value picks one way serve misbehaves after it has read the request head.
enum class Fault { DropMidReply, StallBeforeHead, StallMidBody, Garbage, TruncatedJson, Storm503, Reset, HtmlError };

// MSG_NOSIGNAL makes sending to a peer that already closed return an error instead of raising
// SIGPIPE in the test process. remove_prefix advances past partial sends, and a send that fails or
// sends nothing ends the loop silently.
void sendAll(int c, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// A loopback server that misbehaves in one way on every connection.
class FaultServer {
 public:
  // The address is value-initialised, so port 0 lets the kernel pick a free loopback port, which
  // getsockname reads back. Any bind or listen failure aborts, since no case can run without the
  // server.
  explicit FaultServer(Fault f) : fault_(f) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, so that port_ and fd_ are set before any connection is handled.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // stop_ is set first, so stalled workers leave waitForStop and acceptLoop will not loop again.
  // Closing the listening socket makes accept4 fail. The acceptor is joined before open_ and
  // workers_ are touched, because it appends to them. Shutting down the connections still open
  // wakes any worker blocked in recv.
  ~FaultServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }
  // The test reads this to prove that the client really reached the server.
  int connections() const { return connections_; }

 private:
  // Each connection gets its own thread so that a stalling fault never holds up the next
  // connection. A failing accept4 (the listening socket closed) ends the loop.
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::lock_guard lk(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // declared becomes the Content-Length and may differ from the body's size. For example,
  // DropMidReply declares 4096 but sends only the shorter half and then closes, so the client
  // meets the end of the stream early.
  static std::string reply(int status, std::string_view type, std::string_view body, size_t declared) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(declared) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }
  void waitForStop() {
    while (!stop_) std::this_thread::sleep_for(20ms);
  }

  // The descriptor leaves open_ under mu_ before it is closed, so the destructor never shuts down
  // a number that close has freed for reuse.
  void serve(int c) {
    // The request head (and whatever body came with it) is read and dropped.
    char buf[4096];
    std::string in;
    // Stops at the end of the head, or when the peer closes or recv fails.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    // Cut off inside a JSON string, so no parser can finish it.
    const std::string half = R"({"success":true,"data":{"messages":[{"id":"m1","content":"hel)";
    switch (fault_) {
      case Fault::DropMidReply: sendAll(c, reply(200, "application/json", half, 4096)); break;
      // Sends nothing at all; only the client's time-out can end the call.
      case Fault::StallBeforeHead: waitForStop(); break;
      case Fault::StallMidBody:
        sendAll(c, reply(200, "application/json", half, 4096));
        waitForStop();
        break;
      case Fault::Garbage:
        // The length is given explicitly because the literal begins with a NUL byte. The body is
        // complete at 17 bytes but is not JSON.
        sendAll(c, reply(200, "application/json", std::string("\x00\xff\xfe<html>\x01garbage", 17), 17));
        break;
      // The declared length matches, so the transport completes and only the JSON is unfinished.
      case Fault::TruncatedJson: sendAll(c, reply(200, "application/json", half, half.size())); break;
      case Fault::Storm503: sendAll(c, reply(503, "text/plain", "Service Unavailable", 19)); break;
      case Fault::HtmlError: {
        std::string page = "<html><body><h1>502 Bad Gateway</h1>\xff</body></html>";
        sendAll(c, reply(502, "text/html", page, page.size()));
        break;
      }
      case Fault::Reset: {
        // No reply is written for this fault.
        linger l{1, 0};  // RST instead of FIN
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
    ::shutdown(c, SHUT_RDWR);
    std::lock_guard lk(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  // Read by worker threads after construction and never changed.
  Fault fault_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  // Guards open_ and workers_, which the acceptor and the workers both touch.
  std::mutex mu_;
  // Connections still being served; the destructor shuts these down.
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

// True only for non-empty text with no ASCII control bytes. Bytes from 0x80 up pass, so UTF-8 text
// is accepted, but a newline or a raw NUL is not.
bool readable(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

struct Call {
  const char* binding;
  const char* args;
};

// Each binding name paired with its JSON argument array.
constexpr Call kCalls[] = {
    {"GetMessages", R"(["tok","c1",50,0])"},
    {"SendMessage", R"(["tok","c1","hello",""])"},
    {"GetChannels", R"(["tok","w1"])"},
    {"GetWorkspaces", R"(["tok"])"},
    {"GetThreadMessages", R"(["tok","c1","m1"])"},
    {"AddReaction", R"(["tok","m1","+1"])"},
};

struct FaultCase {
  const char* label;
  Fault fault;
};

constexpr FaultCase kFaults[] = {
    {"dropped mid-reply", Fault::DropMidReply}, {"stalled before the head", Fault::StallBeforeHead},
    {"stalled mid-body", Fault::StallMidBody},  {"garbage bytes", Fault::Garbage},
    {"truncated JSON", Fault::TruncatedJson},   {"503 storm", Fault::Storm503},
    {"connection reset", Fault::Reset},         {"HTML error page", Fault::HtmlError},
};

// The client's time-out; each call may take at most kTimeout + kSlack, which is 4000 ms.
constexpr auto kTimeout = 1500ms;
// Connecting, the bindings' own work and a loaded test machine.
constexpr auto kSlack = 2500ms;

}  // namespace

TEST(HostFaults, EveryBindingAnswersAnErrorWithinItsTimeOut) {
  zv::test::HostFixture host;
  // The client is replaced before any call, so the time-out applies to every binding below.
  host.app->client = zv::http::Client(zv::http::ClientOptions{.timeout = kTimeout});
  for (const auto& f : kFaults) {
    // A fresh server for each fault. It is destroyed at the end of the iteration, which releases
    // its stalled connections.
    FaultServer server(f.fault);
    host.app->setApiBase(server.base());
    for (const auto& c : kCalls) {
      SCOPED_TRACE(std::string(f.label) + ": " + c.binding);
      auto start = std::chrono::steady_clock::now();
      auto r = host.bindings.call(*host.app, c.binding, c.args);
      auto took = std::chrono::steady_clock::now() - start;
      // A success fails here and prints the value the binding returned.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_TRUE(readable(r.error().text())) << r.error().text();
      EXPECT_LT(took, kTimeout + kSlack) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    }
    // Without this, an error raised before any request was sent would pass too.
    EXPECT_GT(server.connections(), 0);
  }
}

TEST(HostFaults, NothingListeningIsAnErrorAtOnce) {
  zv::test::HostFixture host;
  // Binding to port 0 and closing again yields a port number that was just free, so connecting is
  // refused at once instead of waiting for the time-out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // the port is now free and nothing listens there
  host.app->setApiBase("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1");
  for (const auto& c : kCalls) {
    auto start = std::chrono::steady_clock::now();
    auto r = host.bindings.call(*host.app, c.binding, c.args);
    ASSERT_FALSE(r.has_value()) << c.binding;
    EXPECT_TRUE(readable(r.error().text())) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.binding;
  }
}

// The server keeps the first connection alive, then takes the next request on it and closes without
// a word (an idle connection timed out as the request arrived). The request is sent again, body and
// all, on a fresh connection.
TEST(HostFaults, ASendMetByADeadKeptAliveConnectionGoesOutAgain) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::string> bodies;
  // Reads one request and returns its body, reading on past the head up to Content-Length. It
  // returns an empty string when the peer closes before the head ends.
  auto readRequest = [](int c) {
    std::string in;
    char buf[4096];
    size_t head = std::string::npos;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      in.append(buf, size_t(n));
    }
    size_t at = in.find("Content-Length: ");
    // 16 is the length of "Content-Length: "; a header without it means no body.
    size_t want = at == std::string::npos ? 0 : std::stoul(in.substr(at + 16));
    while (in.size() < head + 4 + want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
    }
    return in.substr(head + 4);
  };
  const std::string ok = R"({"success":true,"data":{"id":"m1","content":"hello"}})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(ok.size()) + "\r\n\r\n" +
      ok;
  // Answers the first request, then takes the second on the same connection and closes without
  // replying. It then accepts a new connection and answers there. bodies is written only by this
  // thread and read only after join.
  std::thread server([&] {
    int first = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    bodies.push_back(readRequest(first));
    sendAll(first, reply);
    bodies.push_back(readRequest(first));  // taken, never answered
    ::close(first);
    int second = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    bodies.push_back(readRequest(second));
    sendAll(second, reply);
    ::close(second);
  });
  zv::test::HostFixture host;
  host.app->setApiBase("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1");
  auto one = host.bindings.call(*host.app, "SendMessage", R"(["tok","c1","first",""])");
  // Sent right after the first, so the client reuses the kept-alive connection that the server is
  // about to drop.
  auto two = host.bindings.call(*host.app, "SendMessage", R"(["tok","c1","second",""])");
  server.join();
  ::close(fd);
  ASSERT_TRUE(one.has_value()) << one.error().text();
  ASSERT_TRUE(two.has_value()) << two.error().text();
  // The first body, the second as it arrived on the dead connection, and the second again after
  // the retry.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find("second"), std::string::npos);
  // The retry carries exactly the same body.
  EXPECT_EQ(bodies[2], bodies[1]);
}
