/*
 * Turns the data of a platform reply into the forms a chat binding returns: validated raw JSON, a
 * list of raw elements, one generic object, or the member of a wrapper object that unwrapList in
 * the header then decodes. Each function checks the shape before handing data on, so a malformed
 * or wrongly shaped reply comes back as an error.
 */
#include "chat/results.h"

#include "core/text.h"

namespace zv::chat {

// Parses exactly one JSON value with nothing after it, then keeps the trimmed text itself rather
// than a re-encoding. Both an empty reply and a literal null give empty bytes; for example " null
// " trims to "null" and is cleared.
Result<json::Raw> rawResult(std::string_view data) {
  std::string_view trimmed = text::trim(data);
  if (trimmed.empty()) return json::Raw{};
  json::Reader r(trimmed);
  auto span = r.rawValue();
  if (!span) return std::unexpected(span.error());
  if (auto end = r.end(); !end) return std::unexpected(end.error());
  json::Raw out{std::string(trimmed)};
  if (out.bytes == "null") out.bytes.clear();
  return out;
}

Result<RawList> rawListResult(std::string_view data) { return json::decodeText<RawList>(data); }

Result<json::Value> objectResult(std::string_view body) {
  json::Reader r(body);
  // Peeks the first token, so an array or scalar fails with a type error naming object before any
  // full parse.
  if (auto k = r.peek(); k != json::Kind::Object) return json::detail::typeError("object", k);
  return json::parse(body);
}

// A null list counts as zero elements.
std::size_t countOf(const RawList& list) { return list ? list->size() : 0; }

namespace detail {
// A whole reply of null gives none, once it is checked that nothing follows it. For an object, it
// finds the key's span and treats a member whose value is null like a missing one. Any other kind,
// such as a bare array, is a type error.
Result<std::optional<std::string_view>> wrapperMember(std::string_view data, std::string_view key) {
  json::Reader r(data);
  switch (auto k = r.peek()) {
    case json::Kind::Null:
      if (auto n = r.null(); !n) return std::unexpected(n.error());
      if (auto e = r.end(); !e) return std::unexpected(e.error());
      return std::optional<std::string_view>{};
    case json::Kind::Object: {
      auto span = json::memberSpan(data, key);
      if (!span) return std::unexpected(span.error());
      if (*span && text::trim(**span) == "null") return std::optional<std::string_view>{};
      return span;
    }
    default: return json::detail::typeError("object", k);
  }
}
}  // namespace detail

}  // namespace zv::chat
