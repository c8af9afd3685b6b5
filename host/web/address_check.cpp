// Address checks for outgoing fetches of arbitrary addresses: every spelling of a non-global address
// is refused, so that a fetch on behalf of the UI never reaches the machine itself or its network.
#include "host/web/address_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace zv::web {

namespace {

// The host of an http(s) URL without port, brackets or user information.
Result<std::string> proxyHost(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("invalid URL");
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("invalid URL");
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid URL");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && authority.find(':') != colon) return fail("invalid URL");
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return fail("invalid URL");
  std::string h = text::percentDecode(host);
  if (h.empty()) return fail("missing hostname");
  return h;
}

bool blockedV4(const unsigned char* a) {
  return a[0] == 0 ||                             // unspecified, "this network"
         a[0] == 127 ||                           // loopback
         a[0] == 10 ||                            // private
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||  // private 172.16.0.0/12
         (a[0] == 192 && a[1] == 168) ||          // private
         (a[0] == 169 && a[1] == 254) ||          // link-local, cloud metadata
         (a[0] == 100 && (a[1] & 0xc0) == 64) ||  // shared address space 100.64.0.0/10 (carrier NAT)
         (a[0] == 198 && (a[1] & 0xfe) == 18) ||  // benchmarking 198.18.0.0/15
         (a[0] & 0xf0) == 224 ||                  // multicast
         (a[0] & 0xf0) == 240;                    // reserved 240.0.0.0/4, broadcast included
}

}  // namespace

std::optional<std::string> refusedAddress(std::string_view ip) {
  std::string s(ip);
  unsigned char a[16];
  if (inet_pton(AF_INET, s.c_str(), a) == 1) return blockedV4(a) ? std::optional(s) : std::nullopt;
  if (inet_pton(AF_INET6, s.c_str(), a) != 1) return std::nullopt;
  static const unsigned char zero12[12] = {};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static const unsigned char nat64Local[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  bool compatible = std::memcmp(a, zero12, 12) == 0;
  bool allZero = compatible && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1;  // "::" and "::1"
  if (std::memcmp(a, mapped, 12) == 0) {
    // IPv4 written in IPv6 form is judged, and shown, as IPv4.
    char v4[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a + 12, v4, sizeof v4);
    return blockedV4(a + 12) ? std::optional<std::string>(v4) : std::nullopt;
  }
  if (allZero) return s;  // unspecified, loopback
  if ((compatible || std::memcmp(a, nat64, 12) == 0) && blockedV4(a + 12)) return s;
  if (a[0] == 0x20 && a[1] == 0x02 && blockedV4(a + 2)) return s;  // 6to4 2002::/16 wraps bytes 2-5
  // Local-use NAT64 64:ff9b:1::/48 places the IPv4 address by a prefix length of the network's
  // choosing, and is never global anyway.
  if (std::memcmp(a, nat64Local, 6) == 0) return s;
  if ((a[0] & 0xfe) == 0xfc) return s;                  // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return s;  // link-local fe80::/10
  if (a[0] == 0xff) return s;                           // multicast
  return std::nullopt;
}

Result<std::vector<std::string>> resolveProxyTarget(std::string_view url) {
  auto host = proxyHost(url);
  if (!host) return std::unexpected(host.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host->c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return failWrap("DNS lookup failed", Error("lookup " + *host + ": " + why));
  }
  std::vector<std::string> addrs;
  std::optional<std::string> refused;
  for (addrinfo* ai = res; ai && !refused; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    else continue;
    refused = refusedAddress(buf);
    if (std::find(addrs.begin(), addrs.end(), buf) == addrs.end()) addrs.emplace_back(buf);
  }
  freeaddrinfo(res);
  if (refused) return fail("target resolves to private/internal IP " + *refused);
  if (addrs.empty()) return failWrap("DNS lookup failed", Error("lookup " + *host + ": no such host"));
  return addrs;
}

std::optional<Error> validateProxyTarget(std::string_view url) {
  auto r = resolveProxyTarget(url);
  if (!r) return r.error();
  return std::nullopt;
}

}  // namespace zv::web
