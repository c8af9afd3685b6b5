/*
 * Supports Registry::call: it splits the argument text into one span per element, and it formats
 * the argument and count error texts that decoding and invocation return.
 */
#include "core/registry.h"

namespace zv::registry_detail {

// Empty text and a lone null both mean no arguments; anything else must be one array. Each element
// is kept as a span into argsJson for decodeArg to decode by type later, so the spans are valid
// only while argsJson is. Text after the array is refused.
Result<std::vector<std::string_view>> splitArgs(std::string_view argsJson) {
  std::vector<std::string_view> out;
  json::Reader r(argsJson);
  auto k = r.peek();
  if (k == json::Kind::End) return out;
  if (k == json::Kind::Null) {
    if (auto e = r.null(); !e) return std::unexpected(e.error());
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return out;
  }
  if (k != json::Kind::Array) return fail("arguments must be a JSON array");
  auto res = r.array([&]() -> Result<void> {
    auto span = r.rawValue();
    if (!span) return std::unexpected(span.error());
    out.push_back(*span);
    return {};
  });
  if (!res) return fail("malformed arguments: " + res.error().text());
  if (auto e = r.end(); !e) return fail("malformed arguments: " + e.error().text());
  return out;
}

// index is zero-based and the message is one-based: index 0 reads "argument 1".
std::unexpected<Error> argError(std::string_view name, size_t index, const char* expected, const Error& why) {
  return fail(std::string(name) + ": argument " + std::to_string(index + 1) + ": expected " + expected + " (" +
              why.text() + ")");
}

// "argument" stays singular only when want is 1.
std::unexpected<Error> countError(std::string_view name, size_t want, size_t got) {
  return fail(std::string(name) + ": expected " + std::to_string(want) + " argument" + (want == 1 ? "" : "s") +
              ", got " + std::to_string(got));
}

}  // namespace zv::registry_detail
