#include "core/http.h"

#include <curl/curl.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace zv::http {

std::optional<std::string> findHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (k.size() == name.size() && text::toLower(k) == text::toLower(name)) return v;
  return std::nullopt;
}

void setHeader(Headers& h, std::string name, std::string value) {
  std::string lower = text::toLower(name);
  std::erase_if(h, [&](const auto& kv) { return text::toLower(kv.first) == lower; });
  h.emplace_back(std::move(name), std::move(value));
}

namespace {

// A URL as error texts show it: quoted, without user-info, which may hold a password.
std::string shownUrl(std::string_view url) { return text::quote(text::withoutUserInfo(url)); }

struct Global {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  Global() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Global*>(p)->locks[d].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Global*>(p)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
};
Global& global() {
  static Global* g = new Global();  // lives for the process: worker threads may still send at exit
  return *g;
}

// One easy handle per thread, reset between requests; its connections live in the share.
struct EasyHandle {
  CURL* h = nullptr;
  EasyHandle() { h = curl_easy_init(); }
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
  }
};
CURL* threadHandle() {
  thread_local EasyHandle e;
  curl_easy_reset(e.h);
  return e.h;
}

struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool follow = false;  // redirects are followed, so a 3xx hop is not the caller's reply
  bool headersDelivered = false;
  bool abortedByReader = false;
  size_t bodyOffset = 0;
  bool redirectHop() const {
    int st = resp->status;
    return follow && (st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && resp->header("Location");
  }
  void deliverHeaders() {
    if (headersDelivered) return;
    headersDelivered = true;
    if (req->onHeaders) req->onHeaders(resp->status, resp->headers);
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // interim (100 Continue) blocks are dropped
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->resp->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->req->onData && !t->redirectHop()) {
    t->deliverHeaders();
    if (!t->req->onData(std::string_view(data, len))) {
      t->abortedByReader = true;
      return 0;
    }
  } else {
    t->resp->body.append(data, len);
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->req->bodySource) return t->req->bodySource(buf, size * n);
  const std::string& b = *t->req->body;
  size_t len = std::min(size * n, b.size() - t->bodyOffset);
  std::memcpy(buf, b.data() + t->bodyOffset, len);
  t->bodyOffset += len;
  return len;
}

// A body held in memory can be sent again when a kept-alive connection turns out dead and the
// request is retried on a fresh one; a streamed body cannot.
int onSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (t->req->bodySource || origin != SEEK_SET || offset < 0 || size_t(offset) > t->req->body->size())
    return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = size_t(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return (t->req->cancel && t->req->cancel->load()) ? 1 : 0;
}

bool sameOrSubdomain(std::string_view host, std::string_view original) {
  std::string h = text::toLower(host), o = text::toLower(original);
  return h == o || (h.size() > o.size() && h.ends_with("." + o));
}

}  // namespace

Result<ParsedUrl> parseUrl(std::string_view url) {
  ParsedUrl u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid URL " + shownUrl(url) + ": missing scheme");
  u.scheme = text::toLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathAt);
  u.path = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  if (!u.path.empty() && u.path[0] != '/') u.path = "/" + u.path;
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view portText;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL " + shownUrl(url) + ": bad IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    u.ipv6 = true;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail("invalid URL " + shownUrl(url) + ": bad port");
      portText = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("invalid URL " + shownUrl(url) + ": missing host");
  if (!portText.empty()) {
    int port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port <= 0 || port > 65535)
      return fail("invalid URL " + shownUrl(url) + ": bad port");
    u.port = port;
  } else {
    u.port = u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
  }
  return u;
}

std::string resolveUrl(std::string_view base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  auto b = parseUrl(base);
  if (!b) return std::string(ref);
  if (ref.starts_with("//")) return b->scheme + ":" + std::string(ref);
  std::string origin = b->scheme + "://" + (b->ipv6 ? "[" + b->host + "]" : b->host);
  bool defaultPort = (b->scheme == "https" && b->port == 443) || (b->scheme == "http" && b->port == 80);
  if (!defaultPort) origin += ":" + std::to_string(b->port);
  if (ref.starts_with("/")) return origin + std::string(ref);
  std::string dir = b->path.substr(0, b->path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (ref.starts_with("?")) return origin + b->path.substr(0, b->path.find('?')) + std::string(ref);
  return origin + dir + std::string(ref);
}

Result<Response> Client::send(const Request& original) const {
  auto& g = global();
  Request req = original;
  auto first = parseUrl(req.url);
  if (!first) return std::unexpected(first.error());
  if (first->scheme != "http" && first->scheme != "https")
    return fail(req.method + " " + shownUrl(req.url) + ": unsupported protocol scheme " + text::quote(first->scheme));
  const std::string originalHost = first->host;
  auto deadline = std::chrono::steady_clock::now() + (req.timeout.count() ? req.timeout : opts_.timeout);

  for (int hop = 0;; ++hop) {
    auto target = parseUrl(req.url);
    if (!target) return std::unexpected(target.error());
    CURL* h = threadHandle();
    Response resp;
    Transfer t{&req, &resp, opts_.followRedirects};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_SHARE, g.share);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_USERAGENT, opts_.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return fail(req.method + " " + shownUrl(req.url) + ": timeout exceeded");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(remaining.count()));
    curl_slist* connectTo = nullptr;
    if (req.connectIp) {
      std::string ip = req.connectIp->find(':') != std::string::npos ? "[" + *req.connectIp + "]" : *req.connectIp;
      std::string entry = "::" + ip + ":";
      connectTo = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
      // A connection of its own, never pooled: no other request may reuse the pinned address.
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    bool hasBody = req.body.has_value() || bool(req.bodySource);
    if (req.method == "GET" && !hasBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (hasBody) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
        if (req.body) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(req.body->size()));
        else if (req.bodyLength) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(*req.bodyLength));
      }
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_slist* hdrs = nullptr;
    bool haveAccept = false;
    for (const auto& [k, v] : req.headers) {
      if (text::toLower(k) == "accept") haveAccept = true;
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      hdrs = curl_slist_append(hdrs, line.c_str());
    }
    if (!haveAccept) hdrs = curl_slist_append(hdrs, "Accept:");
    hdrs = curl_slist_append(hdrs, "Expect:");
    if (hasBody && !req.body && !req.bodyLength) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    if (connectTo) curl_slist_free_all(connectTo);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(req.method + " " + shownUrl(req.url) + ": request cancelled");
      if (t.abortedByReader) return fail(req.method + " " + shownUrl(req.url) + ": reading stopped by receiver");
      std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT) why = "timeout exceeded (" + why + ")";
      return fail(req.method + " " + shownUrl(req.url) + ": " + why);
    }
    resp.url = req.url;

    bool redirect =
        resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 || resp.status == 308;
    auto location = resp.header("Location");
    if (!opts_.followRedirects || !redirect || !location) {
      t.deliverHeaders();
      return resp;
    }
    if (hop + 1 > opts_.maxRedirects)
      return fail(req.method + " " + shownUrl(req.url) + ": stopped after " + std::to_string(opts_.maxRedirects) +
                  " redirects");
    std::string next = resolveUrl(req.url, *location);
    auto nextUrl = parseUrl(next);
    if (!nextUrl) return std::unexpected(nextUrl.error());
    if (nextUrl->scheme != "http" && nextUrl->scheme != "https")
      return fail(req.method + " " + shownUrl(next) + ": unsupported protocol scheme " + text::quote(nextUrl->scheme));
    if (resp.status <= 303 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
      req.bodySource = nullptr;
      std::erase_if(req.headers, [](const auto& kv) {
        auto k = text::toLower(kv.first);
        return k == "content-type" || k == "content-length";
      });
    } else if (req.bodySource) {
      return fail(req.method + " " + shownUrl(next) + ": cannot resend a streamed body on redirect");
    }
    if (!sameOrSubdomain(nextUrl->host, originalHost)) {
      std::erase_if(req.headers, [](const auto& kv) {
        auto k = text::toLower(kv.first);
        return k == "authorization" || k == "cookie";
      });
    }
    req.url = next;
  }
}

}  // namespace zv::http
