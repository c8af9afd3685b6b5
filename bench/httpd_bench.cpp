// Round trip of one small keep-alive request through the loopback HTTP server, beside a bare
// Boost.Beast server (one I/O thread, answering on that thread) as the floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "shell/http/server.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// This is the floor server. One io_context is run by one thread, so accepting, reading and writing
// all happen on that thread, and every request on any path gets a 200 "ok".
class BareBeast {
 public:
  BareBeast() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the thread starts, so run() finds pending work and does not return at once.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~BareBeast() {
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each handler holds a shared_ptr to its Conn, so the connection lives while a read or write is
  // pending. It is freed once an operation fails and nothing new is queued.
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buf;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    bhttp::response<bhttp::string_body> res;
    void read() {
      // A new parser is made for each request while buf is kept, so bytes already read past the
      // previous request still count. An idle connection fails its read after 10 seconds.
      parser.emplace();
      stream.expires_after(std::chrono::seconds(10));
      bhttp::async_read(stream, buf, *parser, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
        if (!ec) self->answer();
      });
    }
    void answer() {
      res = {};
      res.result(200);
      res.version(11);
      res.set(bhttp::field::content_type, "text/plain");
      res.body() = "ok";
      res.keep_alive(parser->keep_alive());
      // Sets Content-Length to 2, the header that roundTrip needs to find where the reply ends.
      res.prepare_payload();
      bhttp::async_write(stream, res, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
        if (!ec) self->read();
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, tcp::socket s) {
      // On an error no new accept is queued, so accepting stops for good.
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s))->read();
      accept();
    });
  }
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 on a failed connect. Delayed small writes are turned off on the client too,
  // matching the server side.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole reply (a short Content-Length body) on a kept connection.
bool roundTrip(int fd, std::string& in) {
  static const std::string req = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and a short send
  // counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return false;
  in.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, size_t(n));
    auto he = in.find("\r\n\r\n");
    if (he == std::string::npos) continue;
    auto cl = in.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    // For example, with "...Content-Length: 2\r\n\r\nok" the body starts at he + 4, so the reply
    // is whole once in holds he + 6 bytes. The 16 skips "Content-Length: ", and stoul stops at the
    // "\r".
    if (in.size() >= he + 4 + std::stoul(in.substr(cl + 16))) return true;
  }
}

// One connection serves every iteration, so each one measures a keep-alive round trip and not a
// connect.
void runClient(benchmark::State& state, uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return state.SkipWithError("cannot connect");
  std::string in;
  for (auto _ : state)
    if (!roundTrip(fd, in)) return state.SkipWithError("round trip failed");
  ::close(fd);
}

void BM_RoundTrip_BareBeast(benchmark::State& state) {
  // The server is built inside the function, so each run gets a fresh one on a new port.
  BareBeast server;
  runClient(state, server.port());
}
BENCHMARK(BM_RoundTrip_BareBeast)->UseRealTime();

void BM_RoundTrip_Httpd(benchmark::State& state) {
  zv::httpd::Options o;
  o.handler = [](zv::WebRequest&) {
    zv::WebResponse r;
    r.headers.emplace_back("Content-Type", "text/plain");
    r.staticBody = "ok";
    return r;
  };
  auto server = zv::httpd::Server::start(std::move(o));
  if (!server) return state.SkipWithError(server.error().text().c_str());
  runClient(state, (*server)->port());
}
BENCHMARK(BM_RoundTrip_Httpd)->UseRealTime();

}  // namespace
