// Remote media fetch. The address comes from the UI and may name anything, so it is fetched as the
// page fetcher fetches: every hop resolved once, every address checked, and the connection made only
// to an address that passed; redirects are followed here, never by the client.
#include "chat/remote_media.h"

#include <chrono>

#include "core/http.h"
#include "core/text.h"
#include "host/bindings.h"
#include "host/web/address_check.h"

namespace zv {

namespace {

const char* const kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) zavikDesktop/1.0";
constexpr int kMaxRedirects = 10;
constexpr std::chrono::milliseconds kTimeout{30000};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool httpScheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

Error fetchError(std::string_view url, std::string_view why) {
  return Error("failed to fetch URL: GET " + text::quote(text::withoutUserInfo(url)) + ": " + std::string(why));
}

}  // namespace

Result<std::map<std::string, std::string>> FetchURLAsBase64(App& app, std::string url) {
  const std::string shown = text::withoutUserInfo(url);
  app.log("FetchURLAsBase64", "Fetching: " + shown);
  if (auto parsed = http::parseUrl(url); !parsed) return failWrap("failed to create request", parsed.error());

  http::Client client(http::ClientOptions{.timeout = kTimeout, .maxRedirects = 0, .followRedirects = false});
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::string hop = url;
  int status = 0;
  http::Headers headers;
  std::string body;
  bool cut = false;
  for (int n = 0;; ++n) {
    if (!httpScheme(hop)) return std::unexpected(fetchError(hop, "unsupported protocol scheme"));
    auto addrs = web::resolveProxyTarget(hop);
    if (!addrs) return std::unexpected(fetchError(hop, "blocked: " + addrs.error().text()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(fetchError(hop, "timeout exceeded"));

    http::Request req;
    req.url = hop;
    req.connectIp = addrs->front();
    req.timeout = left;
    req.headers = {{"User-Agent", kUserAgent}};
    status = 0;
    headers.clear();
    body.clear();
    std::optional<std::string> location;
    req.onHeaders = [&](int st, const http::Headers& h) {
      status = st;
      headers = h;
      if (isRedirect(st)) location = http::findHeader(h, "Location");
    };
    req.onData = [&](std::string_view chunk) {
      // Neither a redirect's body nor an error's is wanted; the rest of a long medium is left unread.
      if (status != 200) return false;
      size_t room = size_t(kRemoteMediaLimit) - body.size();
      body.append(chunk.substr(0, room));
      if (chunk.size() >= room) {
        cut = true;
        return false;
      }
      return true;
    };
    auto resp = client.send(req);
    if (!resp && status == 0) return std::unexpected(Error("failed to fetch URL: " + resp.error().text()));
    if (location) {
      std::string next = http::resolveUrl(hop, *location);
      if (n + 1 > kMaxRedirects)
        return std::unexpected(fetchError(next, "stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      hop = std::move(next);
      continue;
    }
    if (status != 200) return fail("HTTP " + std::to_string(status) + " fetching " + shown);
    if (!resp && !cut) return failWrap("failed to read response body", resp.error());
    break;
  }

  std::string contentType = http::findHeader(headers, "Content-Type").value_or("");
  if (contentType.empty()) contentType = "application/octet-stream";
  app.log("FetchURLAsBase64", "Fetched " + std::to_string(body.size()) + " bytes, content-type: " + contentType);
  std::map<std::string, std::string> out;
  out["contentType"] = std::move(contentType);
  out["data"] = text::base64Encode(body);
  return out;
}

void registerRemoteMediaBindings(Bindings& b) { b.add("FetchURLAsBase64", &FetchURLAsBase64); }

}  // namespace zv
