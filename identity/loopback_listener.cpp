#include "identity/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/text.h"
#include "shell/http/server.h"

namespace zv {

std::string LoopbackRequest::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

namespace {

// The listener whose request the current thread is handling, if any.
thread_local const void* tlServing = nullptr;

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(text::percentDecode(part.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : text::percentDecode(part.substr(eq + 1), true));
  }
  return out;
}

}  // namespace

struct LoopbackListener::State {
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;                    // guarded by mu
  bool serving = false;                   // guarded by mu
  int listenFd = -1;                      // until serve() hands it to the server; guarded by mu
  std::unique_ptr<httpd::Server> server;  // guarded by mu
  std::vector<std::thread> tasks;         // guarded by mu
};

LoopbackListener::LoopbackListener(std::shared_ptr<State> st) : st_(std::move(st)) {}

Result<std::shared_ptr<LoopbackListener>> LoopbackListener::open(int port) {
  auto failed = [port](int err) {
    return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // SO_REUSEADDR only: SO_REUSEPORT would let another socket share the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  auto st = std::make_shared<State>();
  st->listenFd = fd;
  st->port = ntohs(a.sin_port);
  return std::shared_ptr<LoopbackListener>(new LoopbackListener(std::move(st)));
}

LoopbackListener::~LoopbackListener() {
  close();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(st_->mu);
    tasks = std::move(st_->tasks);
  }
  // A task that dropped the last reference is finishing on this very thread; it owns the state.
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

int LoopbackListener::port() const { return st_->port; }

void LoopbackListener::serve(Options opts, Handler handler, std::function<void(const Error&)> onServeError) {
  auto& st = *st_;
  std::lock_guard lock(st.mu);
  if (st.closed || st.serving) return;
  st.serving = true;

  httpd::Options o;
  o.port = uint16_t(st.port);
  o.listenFd = std::exchange(st.listenFd, -1);
  o.limits.headDeadline = opts.headerTimeout;
  o.maxWorkers = 4;  // few connections are expected; each one is short
  // The one route reads no body: a declared one is refused before a byte of it is read. Every reply
  // ends its connection, so no idle keep-alive connection can hold the listener open.
  o.onHead = [path = opts.path](const WebRequest& head) {
    httpd::HeadDecision d;
    if (head.path != path) {
      d.status = 404;
      d.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
      d.body = "404 page not found\n";
    }
    return d;
  };
  std::weak_ptr<State> weak = st_;
  o.handler = [weak, handler = std::move(handler)](WebRequest& req) {
    WebResponse res;
    res.headers.emplace_back("Connection", "close");
    auto st = weak.lock();
    if (!st) {
      res.status = 503;
      return res;
    }
    LoopbackRequest r{req.method, req.path, req.path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery),
                      parseQuery(req.rawQuery)};
    tlServing = st.get();
    LoopbackReply reply = handler(r);
    tlServing = nullptr;
    res.status = reply.status;
    res.headers.emplace_back("Content-Type", reply.contentType);
    res.body = std::move(reply.body);
    return res;
  };
  o.onListenError = [weak, onServeError = std::move(onServeError)](const Error& e) {
    auto st = weak.lock();
    if (!st || !onServeError) return;
    {
      std::lock_guard l(st->mu);
      if (st->closed) return;
    }
    onServeError(e);
  };
  auto server = httpd::Server::start(std::move(o));
  if (!server) {
    if (onServeError) onServeError(server.error());
    return;
  }
  st.server = std::move(*server);
}

void LoopbackListener::close() {
  auto& st = *st_;
  std::unique_ptr<httpd::Server> server;
  {
    std::lock_guard lock(st.mu);
    if (!st.closed) {
      st.closed = true;
      if (st.listenFd >= 0) ::close(st.listenFd);
      st.listenFd = -1;
    }
    server = std::move(st.server);
  }
  st.cv.notify_all();
  if (!server) return;
  if (tlServing == &st) {
    // A handler cannot wait for its own server to end: that ends on a thread of its own.
    std::thread([s = std::move(server)]() mutable { s.reset(); }).detach();
    return;
  }
  server->stop();
}

bool LoopbackListener::closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

void LoopbackListener::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto st = st_;
  std::lock_guard lock(st->mu);
  if (st->closed) return;
  st->tasks.emplace_back([st, delay, fn = std::move(fn)] {
    {
      std::unique_lock l(st->mu);
      if (st->cv.wait_for(l, delay, [&] { return st->closed; })) return;
    }
    fn();
  });
}

void LoopbackListener::breakAcceptForTest() {
  std::lock_guard lock(st_->mu);
  if (st_->server) st_->server->breakAcceptForTest();
}

}  // namespace zv
