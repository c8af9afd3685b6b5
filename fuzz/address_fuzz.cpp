// The private-address check over every spelling: an IPv4 address gets the same verdict in dotted form,
// in IPv6 forms that carry it, and (through the resolver, numeric hosts only) in the URL spellings the
// C library accepts ("0177.1", "2130706433", "0x7f.0.0.1", percent-encoded).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>

#include "core/text.h"
#include "fuzz/fuzz_input.h"
#include "host/web/address_check.h"

using namespace zv;

namespace {

std::string dotted(const unsigned char* a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a, buf, sizeof buf);
  return buf;
}

std::string hex16(unsigned hi, unsigned lo) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", (hi << 8) | lo);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)web::refusedAddress(text);

  if (size >= 4) {
    const unsigned char* a = data;
    const std::string v4 = dotted(a);
    const bool refused = web::refusedAddress(v4).has_value();
    const std::string words = hex16(a[0], a[1]) + ":" + hex16(a[2], a[3]);
    for (const std::string& form : {"::ffff:" + v4, "::ffff:" + words, "::FFFF:" + words, "0:0:0:0:0:ffff:" + v4}) {
      auto r = web::refusedAddress(form);
      fuzz::require(r.has_value() == refused, "mapped form judged differently", form);
      if (r) fuzz::require(*r == v4, "mapped form not shown as IPv4", *r);
    }
    if (refused)
      for (const std::string& form : {"64:ff9b::" + v4, "64:ff9b::" + words, "2002:" + words + "::1"})
        fuzz::require(web::refusedAddress(form).has_value(), "IPv6 form of a refused IPv4 passes", form);
  }

  // A host the C library reads as a number: the resolver's verdict equals the canonical form's.
  // inet_aton stops at any white space, the URL check refuses it: such text says nothing here.
  auto plain = [](std::string_view h) {
    for (unsigned char c : h)
      if (c <= 0x20 || c >= 0x7f || std::string_view(":/?#@[]").find(char(c)) != std::string_view::npos) return false;
    return !h.empty();
  };
  if (!plain(text)) return 0;
  std::string host = text::percentDecode(text);
  if (!plain(host)) return 0;
  in_addr addr{};
  if (inet_aton(host.c_str(), &addr) != 1) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  const bool refused = web::refusedAddress(dotted(b)).has_value();
  auto r = web::resolveProxyTarget("http://" + std::string(text) + "/");
  if (!r && r.error().text().starts_with("DNS lookup failed")) return 0;  // the resolver read it otherwise
  fuzz::require(r.has_value() != refused, "numeric spelling judged differently from its dotted form", text);
  return 0;
}
