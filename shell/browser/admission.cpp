/*
 * Decides for each browser-shell request whether to admit it, refuse it or redirect it, using only
 * the request head, the key, the session secret, the listening port and a mutex-guarded list of
 * single-use codes. check first applies the Host and Origin rules. It then handles key or code
 * query parameters by redirecting with the session cookie. Otherwise it admits either by the key
 * header or by the session cookie together with Sec-Fetch-Site. Last, it requires JSON for calls.
 * Until setPort gives a non-zero port, every request is refused at the Host check. withoutSecrets
 * is separate and strips the shell's credentials from headers before they are passed on.
 */
#include "shell/browser/admission.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace zv::browser {

namespace {

using text::iequals;

// When lengths differ this returns false at once; equal lengths are compared with CRYPTO_memcmp,
// whose running time does not depend on where the bytes differ.
bool sameSecret(std::string_view given, const std::string& secret) {
  return given.size() == secret.size() && CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Returns every matching value in header order as views into h, so h must outlive the result;
// keeping duplicates lets callers refuse repeated headers.
std::vector<std::string_view> values(const http::Headers& h, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : h)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// Calls f for every piece, empty ones included: "a&&b" gives "a", "", "b"; "" gives a single "";
// and "a&" gives "a", "".
template <class F>
void eachPart(std::string_view s, char sep, F&& f) {
  while (true) {
    auto p = s.find(sep);
    f(s.substr(0, p));
    if (p == std::string_view::npos) return;
    s.remove_prefix(p + 1);
  }
}

// A part without '=' is all name with an empty value, so "key" has the name "key" and the value
// "".
std::string_view nameOf(std::string_view part) { return part.substr(0, part.find('=')); }
std::string_view valueOf(std::string_view part) {
  auto eq = part.find('=');
  return eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
}

// A decoded path back into a request target: only what may stand in a path stays as it is.
std::string encodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Every other byte becomes %XX in upper-case hex: a space becomes %20, '?' becomes %3F and '%'
  // becomes %25, so a decoded path can never start a query or a fragment in the Location header.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// withoutSecrets drops cookies under either name, while check only ever accepts kSessionCookie.
bool isSessionCookie(std::string_view name) { return name == kSessionCookie || name == "zavik_key"; }

}  // namespace

Result<std::string> randomHex64() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("browser shell: no randomness for the key");
  // 32 random bytes give 64 hex digits; the raw bytes are wiped once they are encoded.
  std::string k = text::hexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return k;
}

Result<std::string> keyFromEnvironment() {
  const char* env = std::getenv("ZAVIK_BROWSER_KEY");
  // An empty variable counts as unset.
  if (!env || !*env) return randomHex64();
  std::string k = env;
  // The key travels in a URL: unreserved characters only, so it needs no escaping.
  for (char c : k)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != '~')
      return fail("browser shell: ZAVIK_BROWSER_KEY may hold only letters, digits, '-', '.', '_' and '~'");
  // The characters are checked before the length, so 31 valid characters fail with "(it has 31)".
  if (k.size() < kMinKeyLength)
    return fail("browser shell: ZAVIK_BROWSER_KEY must be at least " + std::to_string(kMinKeyLength) +
                " characters long (it has " + std::to_string(k.size()) + ")");
  return k;
}

Admission::Admission(std::string key, std::string sessionSecret, int port)
    : key_(std::move(key)), secret_(std::move(sessionSecret)), port_(port) {}

// Codes whose expiry is at or before now are pruned on every issue. When randomness fails, nothing
// is stored, and the empty string returned can never match a stored code.
std::string Admission::issueCode(Clock::time_point now) {
  auto code = randomHex64();
  if (!code) return {};  // no randomness: the opener's address then simply does not admit
  std::lock_guard l(mu_);
  std::erase_if(codes_, [&](const auto& c) { return c.second <= now; });
  codes_.emplace_back(*code, now + kCodeLifetime);
  return *code;
}

// A matching code is removed whether or not it is still fresh. A code issued at t expires at
// t+60s, so taking it at exactly t+60s returns false.
bool Admission::takeCode(std::string_view code, Clock::time_point now) {
  std::lock_guard l(mu_);
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (!sameSecret(code, it->first)) continue;
    bool fresh = now < it->second;
    codes_.erase(it);  // used or expired: never again
    return fresh;
  }
  return false;
}

// `v` is, ignoring case, prefix + "127.0.0.1" or "localhost" + suffix. Checked on every request: no allocation.
static bool isLoopbackName(std::string_view v, std::string_view prefix, std::string_view suffix) {
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (v.size() != prefix.size() + name.size() + suffix.size()) continue;
    if (iequals(v.substr(0, prefix.size()), prefix) && iequals(v.substr(prefix.size(), name.size()), name) &&
        iequals(v.substr(prefix.size() + name.size()), suffix))
      return true;
  }
  return false;
}

bool Admission::hostAllowed(const http::Headers& h) const {
  const std::string* host = nullptr;
  for (const auto& [k, v] : h) {
    if (!iequals(k, "Host")) continue;
    // A second Host header refuses the request outright.
    if (host) return false;
    host = &v;
  }
  if (!host) return false;
  // The atomic port is read once so that both comparisons use the same value; 0 means not yet
  // bound.
  int port = port_;
  if (port == 0) return false;
  char p[16] = ":";
  auto r = std::to_chars(p + 1, p + sizeof p, port);
  // The buffer holds ":" and the digits, for example ":8080"; a Host with no port passes only when
  // the port is 80.
  if (isLoopbackName(*host, "", std::string_view(p, size_t(r.ptr - p)))) return true;
  return port == 80 && isLoopbackName(*host, "", "");
}

bool Admission::originAllowed(const http::Headers& h) const {
  char p[16] = ":";
  auto r = std::to_chars(p + 1, p + sizeof p, int(port_));
  std::string_view port(p, size_t(r.ptr - p));
  for (const auto& [k, v] : h)
    if (iequals(k, "Origin") && !isLoopbackName(v, "http://", port)) return false;
  return true;
}

Verdict Admission::check(const WebRequest& head, Clock::time_point now) {
  const http::Headers& h = head.headers;
  if (!hostAllowed(h) || !originAllowed(h)) return Verdict::refuse(403, "forbidden");

  // The key or a code in the query: set the session cookie and go to the same address without it.
  bool keyParam = false, codeParam = false, ok = true;
  std::string kept;
  eachPart(head.rawQuery, '&', [&](std::string_view c) {
    // An empty query still yields one empty piece, which is skipped; empty pieces of a non-empty
    // query go to kept.
    if (c.empty() && head.rawQuery.empty()) return;
    std::string name = text::percentDecode(nameOf(c), true);
    if (name == "key") {
      keyParam = true;
      // Because && short-circuits, a key is not compared after the first failure, and every key
      // given must match.
      ok = ok && sameSecret(text::percentDecode(valueOf(c), true), key_);
    } else if (name == "code") {
      codeParam = true;
      // Every code given is spent, even beside a wrong one.
      ok = takeCode(text::percentDecode(valueOf(c), true), now) && ok;
    } else {
      if (!kept.empty()) kept += '&';
      kept += c;
    }
  });
  if (keyParam || codeParam) {
    // One wrong key or code refuses the whole request, and no cookie is set.
    if (!ok) return Verdict::refuse(403, "forbidden");
    // Leading slashes collapse so that the target cannot name another host ("//example.com", "/\\x").
    std::string_view path = head.path;
    while (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
    // Once the leading slashes are collapsed, "//example.com/x" redirects to "/example.com/x".
    Verdict v;
    v.kind = Verdict::Kind::Redirect;
    // The defaults are those of a refusal, so the body text is cleared and the kind and status are
    // overwritten.
    v.text.clear();
    // 307 keeps the method and body of anything but a page load.
    v.status = head.method == "GET" || head.method == "HEAD" ? 302 : 307;
    // The remaining parameters keep their original encoding: the path "/a b" with the query
    // "key=K&x=1" redirects to "/a%20b?x=1".
    v.location = "/" + encodePath(path) + (kept.empty() ? "" : "?" + kept);
    // The cookie carries the session secret, never the key. With no Expires or Max-Age, it lasts
    // for the browser session.
    v.setCookie = std::string(kSessionCookie) + "=" + secret_ + "; HttpOnly; SameSite=Strict; Path=/";
    return v;
  }

  bool admitted = false;
  auto keys = values(h, kKeyHeader);
  if (!keys.empty()) {
    // A wrong key is a refusal even when a cookie would admit.
    if (keys.size() != 1 || !sameSecret(keys[0], key_)) return Verdict::refuse(403, "forbidden");
    admitted = true;
  } else {
    bool cookie = false;
    // Every Cookie header and every ';' part is scanned, and any single matching session cookie is
    // enough; the name is compared case-sensitively.
    for (auto line : values(h, "Cookie"))
      eachPart(line, ';', [&](std::string_view part) {
        std::string_view p = text::trim(part);
        if (nameOf(p) == kSessionCookie) cookie = cookie || sameSecret(valueOf(p), secret_);
      });
    if (!cookie) return Verdict::refuse(403, "forbidden");
    // Cookies reach every port of the host: only the browser's own mark tells our pages from others.
    auto site = values(h, "Sec-Fetch-Site");
    // A missing or repeated Sec-Fetch-Site refuses the request, so a client that sends only the
    // cookie is not admitted.
    if (site.size() != 1 || (site[0] != "same-origin" && site[0] != "none")) return Verdict::refuse(403, "forbidden");
    admitted = true;
  }

  if (admitted && head.path == kCallPath && head.method == "POST") {
    auto types = values(h, "Content-Type");
    // Parameters after ';' are ignored, so "application/json; charset=utf-8" passes; a missing or
    // repeated Content-Type yields "" and then 415.
    std::string_view type = types.size() == 1 ? text::trim(types[0].substr(0, types[0].find(';'))) : "";
    if (!iequals(type, "application/json")) return Verdict::refuse(415, "calls need Content-Type: application/json");
  }
  return Verdict::admit();
}

// Other headers are copied in order. A Cookie header is rebuilt without session cookies or empty
// parts, and dropped if nothing is left: "a=1; zavik_session=S;b=2" becomes "a=1; b=2".
http::Headers withoutSecrets(const http::Headers& headers) {
  http::Headers out;
  out.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    if (iequals(k, kKeyHeader)) continue;
    if (iequals(k, "Cookie")) {
      std::string kept;
      eachPart(v, ';', [&](std::string_view part) {
        std::string_view p = text::trim(part);
        if (p.empty() || isSessionCookie(nameOf(p))) return;
        if (!kept.empty()) kept += "; ";
        kept += p;
      });
      if (!kept.empty()) out.emplace_back(k, std::move(kept));
      continue;
    }
    out.emplace_back(k, v);
  }
  return out;
}

}  // namespace zv::browser
