// "/api/": forwards the page's own API requests to the platform with the page's own headers.
#include <charconv>
#include <cstring>

#include "core/text.h"
#include "host/app.h"
#include "host/web/upstream.h"
#include "host/web/web_front.h"

namespace zv::web {

namespace {

constexpr const char* kForwardedHeaders[] = {"Authorization", "Content-Type", "Accept", "X-Device-ID"};

bool sameOrSubdomain(std::string_view host, std::string_view original) {
  std::string h = text::toLower(host), o = text::toLower(original);
  return h == o || (h.size() > o.size() && h.ends_with("." + o));
}

// Pulls the incoming body; the first chunk was read ahead to learn whether there is a body at all.
struct BodyPull {
  std::function<size_t(char*, size_t)> pull;
  std::string first;
  size_t firstOffset = 0;
  size_t operator()(char* buf, size_t cap) {
    if (firstOffset < first.size()) {
      size_t n = std::min(cap, first.size() - firstOffset);
      std::memcpy(buf, first.data() + firstOffset, n);
      firstOffset += n;
      return n;
    }
    return pull ? pull(buf, cap) : 0;
  }
};

// Sends the request, following redirects as a plain HTTP client does, and streams the final reply
// into the upstream's pipe. A streamed body cannot be sent twice: a 307/308 answer to a request
// with a body is handed to the page as it stands.
Result<void> forward(Upstream& up, const http::Client& client, http::Request req, bool hasBody, int maxRedirects) {
  const std::string firstHost = http::parseUrl(req.url).value_or(http::ParsedUrl{}).host;
  req.cancel = up.cancelFlag();
  for (int hop = 0;; ++hop) {
    bool follow = false;
    int status = 0;
    std::string location;
    req.onHeaders = [&](int st, const http::Headers& h) {
      auto loc = http::findHeader(h, "Location");
      if (isRedirectStatus(st) && loc && !((st == 307 || st == 308) && hasBody)) {
        follow = true;
        status = st;
        location = *loc;
        return;
      }
      up.publish(st, h);
    };
    req.onData = [&](std::string_view chunk) { return follow || up.push(chunk); };
    auto res = client.send(req);
    if (!res) return fail(withoutUserInfoOf(res.error(), req.url));
    if (!follow) {
      up.publish(res->status, res->headers);
      return {};
    }
    std::string next = http::resolveUrl(req.url, location);
    if (hop + 1 > maxRedirects)
      return fail(req.method + " " + text::quote(text::withoutUserInfo(next)) + ": stopped after " +
                  std::to_string(maxRedirects) + " redirects");
    auto nextUrl = http::parseUrl(next);
    if (!nextUrl) return fail(withoutUserInfoOf(nextUrl.error(), next));
    if (status <= 303 && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.bodySource = nullptr;
      req.bodyLength.reset();
      hasBody = false;
      std::erase_if(req.headers, [](const auto& kv) { return text::toLower(kv.first) == "content-type"; });
    }
    if (!sameOrSubdomain(nextUrl->host, firstHost))
      std::erase_if(req.headers, [](const auto& kv) { return text::toLower(kv.first) == "authorization"; });
    req.url = std::move(next);
  }
}

}  // namespace

std::string apiForwardTarget(std::string_view apiBase, std::string_view decodedPath, std::string_view rawQuery) {
  std::string base(apiBase);
  if (base.empty() || text::toLower(base).starts_with(std::string(kShellPageScheme) + ":")) base = kDefaultAPIBase;
  if (base.ends_with("/api/v1")) base.resize(base.size() - 7);
  // The decoded path goes out percent-encoded again, so that a decoded "?", "#" or "%" cannot
  // change the shape of the target.
  std::string target = base + escapePath(decodedPath);
  if (!rawQuery.empty()) target += "?" + std::string(rawQuery);
  return target;
}

void handleAPIProxy(WebResponse& out, WebRequest& in, App& app, const ForwardOptions& opt) {
  // The reply is the platform's, not ours: it runs in an opaque origin, away from the UI's bridge
  // and storage, and is never sniffed into another type.
  out.headers.emplace_back("Content-Security-Policy", kForwardedReplyPolicy);
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  std::string target = apiForwardTarget(app.apiBase(), in.path, in.rawQuery);
  if (auto u = http::parseUrl(target); !u)
    return respondText(out, 502, "proxy error: " + withoutUserInfoOf(u.error(), target).text());

  http::Request req;
  req.method = in.method;
  req.url = target;
  req.timeout = opt.timeout;
  for (const char* name : kForwardedHeaders)
    if (auto v = http::findHeader(in.headers, name); v && !v->empty()) req.headers.emplace_back(name, *v);

  bool hasBody = false;
  if (in.body) {
    BodyPull pull{in.body, std::string(64 * 1024, '\0')};
    size_t n = in.body(pull.first.data(), pull.first.size());
    pull.first.resize(n);
    if (n > 0) {
      hasBody = true;
      req.bodySource = std::move(pull);
      if (auto len = http::findHeader(in.headers, "Content-Length")) {
        int64_t v = -1;
        auto t = text::trim(*len);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec == std::errc() && p == t.data() + t.size() && v >= 0) req.bodyLength = v;
      }
    }
  }

  http::Client client(http::ClientOptions{.timeout = opt.timeout, .maxRedirects = 10, .followRedirects = false});
  auto up = Upstream::start(in.cancelled, [client, req = std::move(req), hasBody](Upstream& u) {
    return forward(u, client, req, hasBody, 10);
  });
  auto head = up->head();
  if (!head) return respondText(out, 502, "proxy error: " + head.error().text());
  out.status = head->status;
  // The isolation headers stay; the reply's own values of those names go beside them.
  for (auto& [k, v] : head->headers) {
    auto name = text::toLower(k);
    if (!isHopByHopHeader(name) && name != "content-length" && name != "x-content-type-options")
      out.headers.emplace_back(k, v);
  }
  if (auto length = passThroughLength(head->headers)) out.headers.emplace_back("Content-Length", *length);
  out.stream = [up](BodySink& sink) { up->pump(sink); };
}

}  // namespace zv::web
