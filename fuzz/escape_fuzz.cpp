// Request-target, path-segment and query escaping: outputs hold only what may stand there, and
// decoding gives the input back.
#include <cstdint>

#include "core/text.h"
#include "fuzz/fuzz_input.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string seg = text::pathSegment(s);
  for (unsigned char c : seg)
    fuzz::require(c > 0x20 && c < 0x7f && c != '/' && c != '?' && c != '#', "path segment keeps a byte", seg);
  fuzz::require(seg != "." && seg != "..", "path segment is a dot segment", seg);
  fuzz::require(text::percentDecode(seg) == s, "path segment does not decode back", seg);

  std::string q = text::queryEscape(s);
  for (unsigned char c : q)
    fuzz::require(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '%' || c == '+',
                  "query value keeps a byte", q);
  fuzz::require(text::percentDecode(q, true) == s, "query value does not decode back", q);

  std::string t = text::escapeRequestTarget(s);
  for (unsigned char c : t) fuzz::require(c > 0x20 && c < 0x7f, "request target keeps a byte", t);
  // Escaping what is already escaped changes nothing: a target is escaped once, whoever built it.
  fuzz::require(text::escapeRequestTarget(t) == t, "request target escaping is not stable", t);

  (void)text::withoutUserInfo(s);
  (void)text::htmlEscape(s);
  (void)text::quote(s);
  (void)text::codePrefix(s);
  // Unused low bits of the last digit are not checked, so only the decoded bytes must round-trip.
  if (auto d = text::base64Decode(s))
    fuzz::require(text::base64Decode(text::base64Encode(*d)) == *d, "base64 does not round-trip", s);
  fuzz::require(text::base64Decode(text::base64Encode(s)) == std::string(s), "base64 encode does not decode back");
  return 0;
}
