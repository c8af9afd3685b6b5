#pragma once
// The local web front as seen by the shells: a function of a request to a response, independent of
// the transport (loopback HTTP in the browser shell, the page scheme in the GTK shell).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http.h"

namespace zv {

struct WebRequest {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawQuery;  // exactly as received, without '?'
  http::Headers headers;
  // Pulls the request body: fills buf, returns the count, 0 at the end. May be empty (no body).
  std::function<size_t(char* buf, size_t cap)> body;
  // Raised by the shell when the incoming request goes away.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

// Receives a streamed body; write returns false once the client has gone away.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual bool write(std::string_view chunk) = 0;
};

struct WebResponse {
  int status = 200;
  http::Headers headers;
  // Exactly one body form: owned bytes, bytes that live for the whole process (embedded files,
  // served without copying), or a producer that writes the body after the headers went out.
  std::string body;
  std::string_view staticBody;
  std::function<void(BodySink&)> stream;
};

using WebHandler = std::function<WebResponse(WebRequest&)>;

}  // namespace zv
