#include "identity/loopback_listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

namespace zv {

std::string LoopbackRequest::param(std::string_view key) const {
  for (const auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

namespace loopback_detail {

using Clock = std::chrono::steady_clock;

// Reads and writes after the header, and every write, give up after this long without progress.
constexpr std::chrono::seconds kIoTimeout{10};

// One accepted connection. Until the header is complete every read shares one deadline counted from
// the connection's start, so a client that trickles bytes cannot stretch it.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, Clock::time_point headerDeadline) : fd_(fd), headerDeadline_(headerDeadline) {}

  void headerDone() { headerDone_ = true; }

  bool is_readable() const override { return wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }

  ssize_t read(char* ptr, size_t size) override {
    if (!wait(POLLIN)) return -1;
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // True when the socket is ready (or hung up, which the following call reports) before the deadline.
  bool wait(short events) const {
    auto deadline = (headerDone_ || events == POLLOUT) ? Clock::now() + kIoTimeout : headerDeadline_;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, int(left));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) ip = buf;
    port = ntohs(in->sin_port);
  }

  int fd_;
  Clock::time_point headerDeadline_;
  bool headerDone_ = false;
};

class CallbackServer final : public httplib::Server {
 public:
  explicit CallbackServer(LoopbackListener::State& st) : st_(st) {}

  // Closes the listening socket; the accept loop then ends as after a normal stop. Unlike stop(),
  // this also works before the loop has started.
  void stopListening() {
    socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }

  void breakAccept() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::shutdown(s, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override;
  LoopbackListener::State& st_;
};

// The listener whose connection the current thread is serving, if any.
thread_local const void* tlServing = nullptr;

}  // namespace loopback_detail

using namespace loopback_detail;

struct LoopbackListener::State {
  CallbackServer server{*this};
  int port = 0;
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;       // guarded by mu
  std::set<int> conns;       // open connections, guarded by mu
  std::thread serveThread;   // guarded by mu
  std::vector<std::thread> tasks;  // guarded by mu
};

namespace loopback_detail {

bool CallbackServer::process_and_close_socket(socket_t sock) {
  {
    std::lock_guard lock(st_.mu);
    if (st_.closed) {
      ::close(sock);
      return false;
    }
    st_.conns.insert(sock);
  }
  tlServing = &st_;
  ConnStream strm(sock, Clock::now() + st_.headerTimeout);
  bool connectionClosed = false;
  // One request per connection: the reply says "Connection: close" and nothing lingers idle.
  bool ok = process_request(strm, /*close_connection=*/true, connectionClosed,
                            [&strm](httplib::Request&) { strm.headerDone(); });
  tlServing = nullptr;
  {
    // Forget the descriptor before closing it so that close() never shuts down a reused number.
    std::lock_guard lock(st_.mu);
    st_.conns.erase(sock);
  }
  // End the reply, then discard what the client sent unread (a body nobody asked for): closing
  // with unread input would reset the connection and could cost the client the reply.
  ::shutdown(sock, SHUT_WR);
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(sock, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(sock);
  return ok;
}

}  // namespace loopback_detail

namespace {

std::string regexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

LoopbackListener::LoopbackListener(std::shared_ptr<State> st) : st_(std::move(st)) {}

Result<std::shared_ptr<LoopbackListener>> LoopbackListener::open(int port) {
  auto st = std::make_shared<State>();
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let another socket share the port.
  st->server.set_socket_options([](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Few connections are expected; each one is short.
  st->server.new_task_queue = [] { return new httplib::ThreadPool(4); };
  errno = 0;
  int bound = port == 0 ? st->server.bind_to_any_port("127.0.0.1")
                        : (st->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    int err = errno;
    return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " +
                (err ? std::strerror(err) : "cannot bind the address"));
  }
  st->port = bound;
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
  auto st = st_;
  std::lock_guard lock(st->mu);
  if (st->closed || st->serveThread.joinable()) return;
  st->headerTimeout = opts.headerTimeout;

  auto dispatch = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    LoopbackRequest r{req.method, req.path, req.target, {}};
    for (const auto& [k, v] : req.params) r.params.emplace_back(k, v);
    LoopbackReply reply = handler(r);
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType);
  };
  auto& s = st->server;
  std::string pattern = regexEscape(opts.path);
  s.Get(pattern, dispatch);  // also HEAD
  s.Post(pattern, httplib::Server::Handler(dispatch));
  s.Put(pattern, httplib::Server::Handler(dispatch));
  s.Patch(pattern, httplib::Server::Handler(dispatch));
  s.Delete(pattern, httplib::Server::Handler(dispatch));
  s.Options(pattern, dispatch);
  // The library routes only the methods above, and for some of them reads a body without a stated
  // length until the peer closes. So only requests that announce a body go through its routing;
  // the rest, and every other method (TRACE, CONNECT), are answered here.
  s.set_pre_routing_handler([path = opts.path, dispatch](const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string, std::less<>> routed{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    bool body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    if (body && routed.contains(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path == path) dispatch(req, res);
    else res.status = 404;
    return httplib::Server::HandlerResponse::Handled;
  });

  st->serveThread = std::thread([st, onServeError = std::move(onServeError)] {
    bool ok = st->server.listen_after_bind();
    int err = errno;
    bool closedByUs;
    {
      std::lock_guard l(st->mu);
      closedByUs = st->closed;
    }
    if (!ok && !closedByUs && onServeError)
      onServeError(Error("accept tcp 127.0.0.1:" + std::to_string(st->port) + ": " +
                         (err ? std::strerror(err) : "the listener stopped")));
  });
}

void LoopbackListener::close() {
  auto& st = *st_;
  std::thread serving;
  {
    std::lock_guard lock(st.mu);
    if (!st.closed) {
      st.closed = true;
      st.server.stopListening();
      // Wakes every connection task at once: pending reads see the end of the stream.
      for (int fd : st.conns) ::shutdown(fd, SHUT_RDWR);
    }
    serving = std::move(st.serveThread);
  }
  st.cv.notify_all();
  if (serving.joinable()) {
    // From one of its own connection tasks the serving task cannot be awaited; it ends by itself
    // and holds the state until then.
    if (tlServing == &st) serving.detach();
    else serving.join();
  }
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

void LoopbackListener::breakAcceptForTest() { st_->server.breakAccept(); }

}  // namespace zv
