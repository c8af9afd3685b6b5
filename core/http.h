#pragma once
// HTTP client on libcurl. One client value is cheap; connections and DNS answers are shared by
// every client of the process and reused safely across threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace zv::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header of that name.
std::optional<std::string> findHeader(const Headers& h, std::string_view name);
// Replaces every header of that name with one new value (appends when absent).
void setHeader(Headers& h, std::string name, std::string value);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Whole body, or a streamed source that fills the buffer and returns the count (0 at the end).
  std::optional<std::string> body;
  std::function<size_t(char* buf, size_t cap)> bodySource;
  std::optional<int64_t> bodyLength;  // for a streamed source; unknown means chunked
  // Streamed reply: onHeaders once before the first body byte; onData per chunk (false aborts).
  std::function<void(int status, const Headers& headers)> onHeaders;
  std::function<bool(std::string_view chunk)> onData;
  // Raised from any thread to abandon the transfer.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Connect only to this already-checked IP address, whatever the host name resolves to.
  std::optional<std::string> connectIp;
  // Per-request total time-out; zero takes the client's.
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when the body was streamed to onData
  std::string url;   // address of the final hop
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // total per request, redirects included
  int maxRedirects = 10;
  bool followRedirects = true;
  std::string userAgent = std::string("zavik/") + ZAVIK_VERSION;
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions o) : opts_(std::move(o)) {}
  // Sends the request, following redirects as Go's client does: Authorization goes again only to
  // the same host or one of its subdomains; 301/302/303 turn a POST into a GET without body.
  Result<Response> send(const Request& req) const;
  const ClientOptions& options() const noexcept { return opts_; }

 private:
  ClientOptions opts_;
};

struct ParsedUrl {
  std::string scheme, host, path;  // host without brackets; path with query
  int port = 0;
  bool ipv6 = false;
};
Result<ParsedUrl> parseUrl(std::string_view url);
// Resolves a relative redirect target against a base URL.
std::string resolveUrl(std::string_view base, std::string_view ref);

}  // namespace zv::http
