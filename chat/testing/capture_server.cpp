#include "chat/testing/capture_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.h"

namespace zv::testing {

namespace {

// Port 0 lets the kernel pick a free port, which getsockname then reads back; any socket or bind
// failure aborts the test process.
int bindLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Repeats send until every byte is out, retrying on EINTR; MSG_NOSIGNAL makes a closed peer give
// an error return instead of SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Status codes not listed get the phrase "Status"; for example, 409 is sent as "409 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The default handler answers 200 with "{}". The thread starts last, so the socket, the pipe and
// the handler all exist before serve runs.
CaptureServer::CaptureServer() {
  listenFd_ = bindLoopback(&port_);
  if (::listen(listenFd_, 16) != 0) std::abort();
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) std::abort();
  handler_ = [](const RawRequest&) { return CannedReply{200, "{}"}; };
  thread_ = std::thread([this] { serve(); });
}

// Setting stop_ and writing to the pipe wakes the poll in serve. The join comes before the
// descriptors are closed, so the thread never uses a closed one.
CaptureServer::~CaptureServer() {
  stop_ = true;
  (void)!::write(wakeFds_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string CaptureServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The reply is captured by value, so every later request gets its own copy of the same reply.
void CaptureServer::reply(CannedReply r) {
  handle([r](const RawRequest&) { return r; });
}

void CaptureServer::handle(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

// Returns a copy taken under the lock, since the server thread may be appending at the same time.
std::vector<RawRequest> CaptureServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A connection is read and answered before the next accept, so a client that stalls holds up the
// others until the ten-second read wait in serveOne ends.
void CaptureServer::serve() {
  while (!stop_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // A failed accept is skipped and the loop polls again.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd);
    ::close(fd);
  }
}

void CaptureServer::serveOne(int fd) {
  std::string in;
  char buf[65536];
  size_t headerEnd = std::string::npos;
  auto readMore = [&]() -> bool {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 10 seconds for data; a timeout, an error or a closed peer drops the connection
    // with no reply and no recorded request.
    if (::poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
    return true;
  };
  while ((headerEnd = in.find("\r\n\r\n")) == std::string::npos)
    if (!readMore()) return;

  RawRequest req;
  std::string_view head(in.data(), headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // The method runs to the first space and the target lies between the first and the last space,
  // so "GET /a?b HTTP/1.1" gives GET and /a?b.
  size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t contentLength = 0;
  for (size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      // Only the leading space goes: a trailing one ("Bearer " with an empty token) is kept as sent.
      std::string_view raw = line.substr(colon + 1);
      while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
      std::string value(raw);
      // Header names are matched case-insensitively; a value that strtoull cannot read gives a
      // length of 0.
      if (text::toLower(name) == "content-length") contentLength = std::strtoull(value.c_str(), nullptr, 10);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = end + 2;
  }
  size_t bodyStart = headerEnd + 4;
  // Reads until the whole declared body is buffered; bytes past that length are not part of the
  // body.
  while (in.size() < bodyStart + contentLength)
    if (!readMore()) return;
  req.body = in.substr(bodyStart, contentLength);

  // The request is recorded and the handler copied under the lock, and the handler then runs
  // outside it.
  Handler h;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    h = handler_;
  }
  CannedReply r = h(req);
  // With cutShort, the Content-Length claims 100 more bytes than are sent, so the client sees the
  // connection close mid-body.
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                    "\r\nContent-Type: " + r.contentType +
                    "\r\nContent-Length: " + std::to_string(r.body.size() + (r.cutShort ? 100 : 0)) +
                    "\r\nConnection: close\r\n\r\n" + r.body;
  sendAll(fd, out);
}

// Binds a free loopback port and closes it at once, giving a port with no listener at that moment.
int closedLoopbackPort() {
  int port = 0;
  int fd = bindLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace zv::testing
