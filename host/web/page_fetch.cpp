// "/web-proxy": fetches an outside page for the UI, from public addresses only.
#include <zlib.h>

#include <cstring>

#include "core/text.h"
#include "host/web/upstream.h"
#include "host/web/web_front.h"

namespace zv::web {

namespace {

const char* const kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
const char* const kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
const char* const kAcceptLanguage = "en-US,en;q=0.9";

// The first value of a query parameter, as a form decoder reads it.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string k = text::percentDecode(pair.substr(0, eq), true);
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : text::percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// The first "<head" and the first "<html" before it, in one pass, without regard to ASCII case.
// Pages run to 10 MiB with a "<" every few bytes, so candidates ("<h" or "<H") are found 16 bytes
// at a time where the compiler offers vectors.
struct TagHits {
  size_t head = std::string::npos;
  size_t html = std::string::npos;
};
TagHits findHeadOrHtml(std::string_view page) {
  TagHits hits;
  const char* p = page.data();
  const size_t n = page.size();
  // True once "<head" is found. x | 0x20 equals a lower-case letter only for that letter's two cases.
  auto at = [&](size_t i) {
    if (n - i < 5) return false;
    char a = char(p[i + 2] | 0x20), b = char(p[i + 3] | 0x20), c = char(p[i + 4] | 0x20);
    if (a == 'e' && b == 'a' && c == 'd') {
      hits.head = i;
      return true;
    }
    if (hits.html == std::string::npos && a == 't' && b == 'm' && c == 'l') hits.html = i;
    return false;
  };
  size_t i = 0;
#if defined(__GNUC__)
  typedef unsigned char v16 __attribute__((vector_size(16)));
  const v16 lt = {'<', '<', '<', '<', '<', '<', '<', '<', '<', '<', '<', '<', '<', '<', '<', '<'};
  const v16 h = {'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h', 'h'};
  const v16 bit = {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
  for (; i + 17 <= n; i += 16) {
    v16 x, y;
    std::memcpy(&x, p + i, 16);
    std::memcpy(&y, p + i + 1, 16);
    auto m = (x == lt) & ((y | bit) == h);
    uint64_t w[2];
    std::memcpy(w, &m, 16);
    if ((w[0] | w[1]) == 0) continue;
    for (size_t k = i; k < i + 16; ++k)
      if (p[k] == '<' && (p[k + 1] | 0x20) == 'h' && at(k)) return hits;
  }
#endif
  for (; i + 1 < n; ++i)
    if (p[i] == '<' && (p[i + 1] | 0x20) == 'h' && at(i)) return hits;
  return hits;
}

// Gzip reader that decodes up to a limit; tells an unreadable start from a later failure.
class Gunzip {
 public:
  Gunzip() {
    std::memset(&zs_, 0, sizeof zs_);
    std::memset(&gz_, 0, sizeof gz_);
    ok_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    if (ok_) inflateGetHeader(&zs_, &gz_);
  }
  ~Gunzip() {
    if (ok_) inflateEnd(&zs_);
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  enum class State { More, Full, End, Error };
  bool started() const { return gz_.done == 1; }
  // Appends decoded bytes to out, never beyond limit.
  State feed(std::string_view in, std::string& out, size_t limit) {
    if (!ok_) return State::Error;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = uInt(in.size());
    while (true) {
      if (out.size() >= limit) return State::Full;
      if (ended_) {
        if (zs_.avail_in == 0) return State::End;
        // Another member follows (concatenated gzip streams).
        if (inflateReset(&zs_) != Z_OK) return State::Error;
        ended_ = false;
      }
      if (zs_.avail_in == 0) return State::More;
      size_t old = out.size();
      size_t room = std::min<size_t>(limit - old, 256 * 1024);
      out.resize(old + room);
      zs_.next_out = reinterpret_cast<Bytef*>(out.data() + old);
      zs_.avail_out = uInt(room);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      out.resize(old + room - zs_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return State::Error;
      }
    }
  }
  bool ended() const { return ended_; }

 private:
  z_stream zs_;
  gz_header gz_;
  bool ok_ = false;
  bool ended_ = false;
};

bool droppedFromFetchedPage(std::string_view name) {
  std::string n = text::toLower(name);
  return n == "x-frame-options" || n == "content-security-policy" || n == "content-security-policy-report-only" ||
         // These would act on our own origin (its cookies, its storage), not on the fetched page.
         n == "set-cookie" || n == "set-cookie2" || n == "clear-site-data" || n == "x-content-type-options" ||
         n == "cross-origin-embedder-policy" || n == "cross-origin-opener-policy" || isHopByHopHeader(n);
}

struct Hop {
  std::string url;
  std::string address;
};

// Sends GET to the checked address, following redirects by hand: every hop's target passes the
// same check and is connected to by the address that passed it.
Result<void> fetchHops(Upstream& up, Hop first, const FetchOptions& opt) {
  http::Client client(http::ClientOptions{.timeout = opt.timeout, .maxRedirects = 0, .followRedirects = false});
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  Hop hop = std::move(first);
  for (int n = 0;; ++n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("GET " + text::quote(text::withoutUserInfo(hop.url)) + ": timeout exceeded");
    http::Request req;
    req.url = hop.url;
    req.connectIp = hop.address;
    req.timeout = left;
    req.headers = {{"User-Agent", kUserAgent}, {"Accept", kAccept}, {"Accept-Language", kAcceptLanguage}};
    bool follow = false;
    std::string location;
    req.onHeaders = [&](int st, const http::Headers& h) {
      auto loc = http::findHeader(h, "Location");
      if (isRedirectStatus(st) && loc) {
        follow = true;
        location = *loc;
        return;
      }
      up.publish(st, h);
    };
    req.onData = [&](std::string_view chunk) { return follow || up.push(chunk); };
    req.cancel = up.cancelFlag();
    auto res = client.send(req);
    if (!res) return fail(withoutUserInfoOf(res.error(), hop.url));
    if (!follow) {
      up.publish(res->status, res->headers);
      return {};
    }
    std::string next = http::resolveUrl(hop.url, location);
    std::string shown = "GET " + text::quote(text::withoutUserInfo(next)) + ": ";
    if (n + 1 > opt.maxRedirects)
      return fail(shown + "stopped after " + std::to_string(opt.maxRedirects) + " redirects");
    if (!next.starts_with("http://") && !next.starts_with("https://"))
      return fail(shown + "unsupported protocol scheme");
    auto addrs = resolveProxyTarget(next);
    if (!addrs) return fail(shown + "blocked: " + addrs.error().text());
    hop = Hop{std::move(next), addrs->front()};
  }
}

}  // namespace

void insertBase(std::string& page, std::string_view target) {
  TagHits hits = findHeadOrHtml(page);
  size_t at = hits.head != std::string::npos ? hits.head : hits.html;
  std::string element = "<base href=\"" + text::htmlEscape(target) + "\">";
  if (at == std::string::npos) {
    page.insert(0, element);
    return;
  }
  size_t gt = page.find('>', at);
  if (gt == std::string::npos) return;
  page.insert(gt + 1, element);
}

void handleWebProxy(WebResponse& out, WebRequest& in, const FetchOptions& opt) {
  // Whatever comes back, it runs in an opaque origin: never with our bridge, storage or API.
  out.headers.emplace_back("Content-Security-Policy", kFetchedPagePolicy);
  out.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto target = queryValue(in.rawQuery, "url");
  if (!target || target->empty()) return respondText(out, 400, "missing ?url= parameter");
  if (!target->starts_with("http://") && !target->starts_with("https://"))
    return respondText(out, 400, "only http/https URLs are supported");
  auto addrs = resolveProxyTarget(*target);
  if (!addrs) return respondText(out, 403, "blocked: " + addrs.error().text());
  if (auto u = http::parseUrl(*target); !u)
    return respondText(out, 400, "bad URL: " + withoutUserInfoOf(u.error(), *target).text());

  auto up = Upstream::start(in.cancelled,
                            [hop = Hop{*target, addrs->front()}, opt](Upstream& u) { return fetchHops(u, hop, opt); });
  auto head = up->head();
  if (!head) return respondText(out, 502, "fetch failed: " + head.error().text());

  http::Headers copied;
  for (auto& [k, v] : head->headers)
    if (!droppedFromFetchedPage(k)) copied.emplace_back(k, v);
  auto contentType = http::findHeader(head->headers, "Content-Type").value_or("");
  if (contentType.find("text/html") == std::string::npos) {
    // Passed through as it stands, with its own length: the transport then sends it unchunked.
    out.status = head->status;
    std::erase_if(copied, [](const auto& kv) { return text::toLower(kv.first) == "content-length"; });
    out.headers.insert(out.headers.end(), copied.begin(), copied.end());
    if (auto length = passThroughLength(head->headers)) out.headers.emplace_back("Content-Length", *length);
    out.stream = [up](BodySink& sink) { up->pump(sink); };
    return;
  }

  bool gzip = http::findHeader(head->headers, "Content-Encoding") == "gzip";
  std::string page;
  page.reserve(kMaxProxiedHtml + 4096);  // room for the base element: no second 10 MiB copy
  std::vector<char> buf(64 * 1024);
  std::optional<Gunzip> gz;
  if (gzip) gz.emplace();
  bool full = false;
  while (!full) {
    size_t n = up->read(buf.data(), buf.size());
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    if (gz) {
      auto st = gz->feed(chunk, page, kMaxProxiedHtml);
      if (st == Gunzip::State::Error)
        return respondText(out, 502, gz->started() ? "read failed" : "gzip decode failed");
      full = st == Gunzip::State::Full;
    } else {
      page.append(chunk.substr(0, std::min(chunk.size(), kMaxProxiedHtml - page.size())));
      full = page.size() >= kMaxProxiedHtml;
    }
  }
  if (full) {
    up->abandon();  // the rest of a longer page is not wanted
  } else {
    if (up->abandoned() || up->endError())
      return respondText(out, 502, gz && !gz->started() ? "gzip decode failed" : "read failed");
    if (gz && !gz->started()) return respondText(out, 502, "gzip decode failed");
    if (gz && !gz->ended()) return respondText(out, 502, "read failed");
  }
  insertBase(page, *target);

  std::erase_if(copied, [&](const auto& kv) {
    auto k = text::toLower(kv.first);
    return k == "content-length" || (gzip && k == "content-encoding");
  });
  out.status = head->status;
  out.headers.insert(out.headers.end(), copied.begin(), copied.end());
  out.body = std::move(page);
}

}  // namespace zv::web
