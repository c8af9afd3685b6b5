#pragma once
// Event-driven HTTP/1.1 server for the loopback listeners (browser shell, sign-in and connector
// callbacks). A few I/O threads own every socket; handlers run on a bounded worker pool, never a
// thread per connection. Hard limits: request line + headers, a deadline for them counted from the
// connection's start, a body cap decided per request before any body byte is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "shell/web_handler.h"

namespace zv::httpd {

struct Limits {
  size_t maxHeadBytes = 64 * 1024;                  // request line + headers
  std::chrono::milliseconds headDeadline{10'000};   // from the connection's start
  std::chrono::milliseconds idleKeepAlive{30'000};  // between requests on a kept connection
  int backlog = 0;                                  // 0 = SOMAXCONN
  std::chrono::milliseconds ioStall{60'000};        // a body read or reply write without progress
};

// What to do with a request once its head is in. Runs on an I/O thread: keep it cheap.
struct HeadDecision {
  int status = 0;  // non-zero: answer at once with this status, headers and body; no handler call
  http::Headers headers;
  std::string body;
  std::string_view staticBody;  // instead of body: bytes that live for the whole process, sent without a copy
  uint64_t maxBody = 0;         // body bytes the handler may read; a longer declared or sent body gets 413
};
// `head` has method, path, rawQuery and headers; its body is not readable yet.
using HeadCheck = std::function<HeadDecision(const WebRequest& head)>;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the system chooses
  Limits limits;
  size_t ioThreads = 1;
  size_t maxWorkers = 32;  // handler threads, created on demand and reaped when idle
  HeadCheck onHead;        // empty: every request admitted with maxBody 0
  // Runs on a worker. request.body pulls the body (bounded, with back-pressure);
  // request.cancelled is raised as soon as the client goes away. A streamed response writes
  // through the sink until it returns false. A request whose body was not read to the end is
  // answered and the connection closed.
  WebHandler handler;
  // A bound, listening socket to take over instead of binding host:port (the server then owns it).
  int listenFd = -1;
  // Called once, on an I/O thread, when accepting fails for good (not for a passing shortage such as
  // running out of descriptors, which is retried); the server stops accepting. Not called after stop().
  std::function<void(const Error&)> onListenError;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> start(Options opts);
  virtual ~Server() = default;
  virtual uint16_t port() const = 0;
  // Closes the listener and every connection (streams see their sink fail), then joins the threads.
  // Safe to call more than once and from any thread but a handler's own.
  virtual void stop() = 0;
  // Makes accepting fail as if the system had broken the listening socket (tests only).
  virtual void breakAcceptForTest() {}
};

}  // namespace zv::httpd
