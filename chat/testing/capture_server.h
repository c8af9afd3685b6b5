#pragma once
// A loopback HTTP/1.1 server for upload tests that keeps each request's body exactly as it arrived
// (multipart bodies included, which a form-parsing server would take apart). One request per
// connection; every reply closes it.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"

namespace zv::testing {

struct RawRequest {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
  std::string header(std::string_view name) const { return http::findHeader(headers, name).value_or(""); }
  bool hasHeader(std::string_view name) const { return http::findHeader(headers, name).has_value(); }
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool cutShort = false;  // announce more body than is sent, then close
};

class CaptureServer {
 public:
  using Handler = std::function<CannedReply(const RawRequest&)>;
  CaptureServer();
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT
  void reply(CannedReply r);
  void handle(Handler h);
  std::vector<RawRequest> requests() const;

 private:
  void serve();
  void serveOne(int fd);
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it, for transport failures.
int closedLoopbackPort();

}  // namespace zv::testing
