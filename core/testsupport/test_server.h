#pragma once
// A loopback HTTP server for integration tests: scripted replies, recorded requests.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http.h"

namespace zv::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, no query
  std::string target;  // path and query exactly as sent
  std::string query;   // raw query after '?', empty when none
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return http::findHeader(headers, name).value_or(""); }
  bool hasHeader(std::string_view name) const { return http::findHeader(headers, name).has_value(); }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  http::Headers headers;
  std::chrono::milliseconds delay{0};
};

// The envelope the platform wraps successful results in.
Reply envelope(std::string_view dataJson, int status = 200);
// An envelope with an error detail object.
Reply apiError(int status, std::string_view code, std::string_view message);

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  std::string url() const;  // http://127.0.0.1:PORT

  // Replies for METHOD and exact path (query ignored); later registrations win.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Fallback for everything unscripted (default: 404 with a plain error object).
  void otherwise(Handler handler);

  std::vector<RecordedRequest> requests() const;
  RecordedRequest last() const;
  size_t count(std::string_view method, std::string_view path) const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::testing
