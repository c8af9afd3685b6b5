// The mail relay's request building from the page's five values (base, path, method, authorization, body):
// whatever it accepts stays one request line with the headers it means. No control character reaches the
// address or a header, the method is a token, Content-Type and Authorization appear exactly when their values
// are given, and a path that starts with "/" or "?" never moves the request to another server.
#include "fuzz/fuzz_input.h"
#include "services/mail.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 5);
  std::string_view base = p[0], path = p[1], method = p[2], auth = p[3], body = p[4];
  auto req = jmapRequest(base, path, method, auth, body);
  if (!req) return 0;

  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  fuzz::require(req->url == std::string(trimmed) + std::string(path), "address is not base + path", req->url);
  for (unsigned char c : req->url) fuzz::require(c > 0x20 && c != 0x7f, "control character in the address", req->url);
  fuzz::require(!req->method.empty(), "empty method sent");
  for (unsigned char c : req->method)
    fuzz::require(c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) == std::string::npos,
                  "method is not a token", req->method);

  size_t authCount = 0, typeCount = 0;
  for (const auto& [name, value] : req->headers) {
    for (unsigned char c : value)
      fuzz::require((c >= 0x20 || c == '\t') && c != 0x7f, "control character in a header value", value);
    if (name == "Authorization") {
      ++authCount;
      fuzz::require(value == auth, "authorization changed", value);
    } else if (name == "Content-Type") {
      ++typeCount;
      fuzz::require(value == "application/json", "content type changed", value);
    } else {
      fuzz::broken("unexpected header", name);
    }
  }
  fuzz::require(authCount == (auth.empty() ? 0u : 1u), "authorization present without value or missing", auth);
  fuzz::require(typeCount == (body.empty() ? 0u : 1u), "content type present without body or missing");
  fuzz::require(req->body.has_value() == !body.empty(), "body presence differs");
  if (req->body) fuzz::require(*req->body == body, "body changed");

  auto origin = jmapOrigin(req->url);
  fuzz::require(origin.has_value(), "accepted address without origin", req->url);
  fuzz::require(origin->starts_with("http://") || origin->starts_with("https://"), "scheme not http(s)", *origin);
  auto rest = std::string_view(req->url).substr(req->url.find("://") + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  fuzz::require(authority.find_first_of("@\\") == std::string_view::npos, "user-info accepted", req->url);
  if (path.starts_with('/') || path.starts_with('?') || path.empty()) {
    auto baseOrigin = jmapOrigin(trimmed);
    fuzz::require(baseOrigin && *baseOrigin == *origin, "path moved the request to another server", req->url);
  }
  return 0;
}
