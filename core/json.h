#pragma once
// JSON for the host: a pull reader that keeps raw spans, a compact writer, and the record codec.
//
// Records are plain structs with a field table:
//   struct Reaction { std::string emoji; int64_t count = 0; };
//   constexpr auto recordFields(std::type_identity<Reaction>) {
//     return std::make_tuple(json::field("emoji", &Reaction::emoji), json::field("count", &Reaction::count));
//   }
// Decoding is strict about types (an integer given as "3", 3.0 or 3e0 fails), drops undeclared
// members and leaves missing or null members at zero. Encoding writes members in table order.
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zv::json {

// Generic JSON value; objects keep their keys in ascending order.
using Value = nlohmann::json;

// A JSON value carried as the exact bytes it had; empty means absent (written as null).
struct Raw {
  std::string bytes;
  bool empty() const noexcept { return bytes.empty(); }
  bool operator==(const Raw&) const = default;
};

// ---------------------------------------------------------------- reader

enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Kind peek();
  size_t pos() const noexcept { return pos_; }
  std::string_view input() const noexcept { return s_; }

  // Skips one value and returns its exact span.
  Result<std::string_view> rawValue();
  Result<std::string> string();
  Result<bool> boolean();
  Result<void> null();
  // The number's token as written (validated JSON number syntax).
  Result<std::string_view> numberToken();
  // Only whitespace may follow.
  Result<void> end();

  // Calls onMember(key) with the reader at the member's value; onMember must consume it.
  template <class F>
  Result<void> object(F&& onMember) {
    if (auto r = expect('{'); !r) return r;
    skipWs();
    if (consume('}')) return {};
    for (;;) {
      skipWs();
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skipWs();
      if (!consume(':')) return err("expected ':' after object key");
      skipWs();
      if (auto r = onMember(*key); !r) return r;
      skipWs();
      if (consume(',')) continue;
      if (consume('}')) return {};
      return err("expected ',' or '}' in object");
    }
  }

  template <class F>
  Result<void> array(F&& onItem) {
    if (auto r = expect('['); !r) return r;
    skipWs();
    if (consume(']')) return {};
    for (;;) {
      skipWs();
      if (auto r = onItem(); !r) return r;
      skipWs();
      if (consume(',')) continue;
      if (consume(']')) return {};
      return err("expected ',' or ']' in array");
    }
  }

  std::unexpected<Error> err(std::string_view what) const;

 private:
  void skipWs();
  bool consume(char c);
  Result<void> expect(char c);
  Result<void> skipString();
  std::string_view s_;
  size_t pos_ = 0;
};

// Span of a top-level object's member value; nullopt when the input is an object without it.
// Fails when the input is not a JSON object.
Result<std::optional<std::string_view>> memberSpan(std::string_view object, std::string_view key);
// True when the text is one well-formed JSON value.
bool isValid(std::string_view text);
// Parses a generic value; fails with a readable text on malformed input.
Result<Value> parse(std::string_view text);

// ---------------------------------------------------------------- writer

class Writer {
 public:
  std::string out;
  void raw(std::string_view s) { out += s; }
  void null() { out += "null"; }
  void boolean(bool b) { out += b ? "true" : "false"; }
  void integer(int64_t v);
  void number(double v);
  void string(std::string_view s);
  void value(const Value& v);
  // An object from (key, value) pairs in ascending key order; item(value) writes one value. Keys with
  // ill-formed UTF-8 are written with U+FFFD, which can make two keys one name: the object then still
  // carries each name once (a reader would keep an arbitrary one of the duplicates), in ascending order
  // of the written names, a well-formed key winning over a repaired one, else the first in order.
  template <class Pairs, class F>
  void object(const Pairs& pairs, F&& item);
};

// True when s is well-formed UTF-8.
bool isUtf8(std::string_view s);
// Order in which an object's members are written when some keys are ill-formed (see Writer::object):
// indices into keys, duplicates of a written name left out.
std::vector<size_t> memberOrder(const std::vector<std::string_view>& keys);

template <class Pairs, class F>
void Writer::object(const Pairs& pairs, F&& item) {
  out += '{';
  bool first = true;
  auto member = [&](std::string_view k, const auto& v) {
    if (!first) out += ',';
    first = false;
    string(k);
    out += ':';
    item(v);
  };
  bool clean = true;
  for (const auto& [k, v] : pairs) {
    if (!isUtf8(k)) {
      clean = false;
      break;
    }
  }
  if (clean) {
    for (const auto& [k, v] : pairs) member(k, v);
  } else {
    std::vector<std::string_view> keys;
    std::vector<decltype(std::begin(pairs))> at;
    for (auto it = std::begin(pairs); it != std::end(pairs); ++it) {
      const auto& [k, v] = *it;
      keys.emplace_back(k);
      at.push_back(it);
    }
    for (size_t i : memberOrder(keys)) {
      const auto& [k, v] = *at[i];
      member(k, v);
    }
  }
  out += '}';
}

// Compact text of a generic value, keys ascending; invalid UTF-8 is replaced, never thrown.
std::string dump(const Value& v);
std::string quoteString(std::string_view s);

// The writer's one UTF-8 policy: every ill-formed sequence in a string becomes U+FFFD, one for each
// maximal ill-formed subpart (truncated, overlong, surrogate, stray continuation, above U+10FFFF).
// Answers the text unchanged when it is valid.
std::string validUtf8(std::string_view s);

// ---------------------------------------------------------------- record codec

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omitEmpty;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}
inline constexpr bool omitEmpty = true;

template <class T>
concept IsRecord = requires {
  recordFields(std::type_identity<T>{});
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
void encode(Writer& w, const T& v);
template <class T>
Result<void> decode(Reader& r, T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Value>)
    return v.is_null() || (v.is_structured() && v.empty()) ||
           (v.is_string() && v.template get_ref<const std::string&>().empty());
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

namespace detail {
Result<int64_t> parseInteger(std::string_view token);
Result<double> parseDouble(std::string_view token);
const char* kindName(Kind k);
std::unexpected<Error> typeError(std::string_view expected, Kind got);
}  // namespace detail

template <class T>
void encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T>) w.integer(int64_t(v));
  else if constexpr (std::is_floating_point_v<T>) w.number(double(v));
  else if constexpr (std::is_same_v<T, Value>) w.value(v);
  else if constexpr (std::is_same_v<T, Raw>) {
    if (v.bytes.empty()) w.null();
    else w.raw(v.bytes);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) w.null();
    else encode(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.out += ',';
      first = false;
      encode(w, item);
    }
    w.out += ']';
  } else if constexpr (IsMap<T>::value) {
    w.object(v, [&](const auto& item) { encode(w, item); });
  } else if constexpr (IsRecord<T>) {
    w.out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& m = v.*(f.member);
             if (f.omitEmpty && isEmpty(m)) return;
             if (!first) w.out += ',';
             first = false;
             w.string(f.key);
             w.out += ':';
             encode(w, m);
           }()),
           ...);
        },
        recordFields(std::type_identity<T>{}));
    w.out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON encoding for this type");
  }
}

template <class T>
Result<void> decode(Reader& r, T& v) {
  Kind k = r.peek();
  if (k == Kind::Null && !std::is_same_v<T, Raw> && !std::is_same_v<T, Value>) {
    v = T{};
    return r.null();
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (k != Kind::String) return detail::typeError("string", k);
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    v = std::move(*s);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (k != Kind::Bool) return detail::typeError("boolean", k);
    auto b = r.boolean();
    if (!b) return std::unexpected(b.error());
    v = *b;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (k != Kind::Number) return detail::typeError("integer", k);
    auto tok = r.numberToken();
    if (!tok) return std::unexpected(tok.error());
    auto n = detail::parseInteger(*tok);
    if (!n) return std::unexpected(n.error());
    if (!std::in_range<T>(*n)) return fail("number " + std::string(*tok) + " out of range");
    v = T(*n);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (k != Kind::Number) return detail::typeError("number", k);
    auto tok = r.numberToken();
    if (!tok) return std::unexpected(tok.error());
    auto d = detail::parseDouble(*tok);
    if (!d) return std::unexpected(d.error());
    v = T(*d);
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    auto span = r.rawValue();
    if (!span) return std::unexpected(span.error());
    auto parsed = parse(*span);
    if (!parsed) return std::unexpected(parsed.error());
    v = std::move(*parsed);
    return {};
  } else if constexpr (std::is_same_v<T, Raw>) {
    auto span = r.rawValue();
    if (!span) return std::unexpected(span.error());
    v.bytes.assign(span->data(), span->size());
    if (v.bytes == "null") v.bytes.clear();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto res = decode(r, inner); !res) return res;
    v = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (k != Kind::Array) return detail::typeError("array", k);
    v.clear();
    return r.array([&]() -> Result<void> {
      v.emplace_back();
      return decode(r, v.back());
    });
  } else if constexpr (IsMap<T>::value) {
    if (k != Kind::Object) return detail::typeError("object", k);
    v.clear();
    return r.object([&](const std::string& key) -> Result<void> { return decode(r, v[key]); });
  } else if constexpr (IsRecord<T>) {
    if (k != Kind::Object) return detail::typeError("object", k);
    v = T{};
    return r.object([&](const std::string& key) -> Result<void> {
      bool matched = false;
      Result<void> res;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (matched || f.key != key) return;
               matched = true;
               res = decode(r, v.*(f.member));
               if (!res) res = failWrap("field \"" + key + "\"", res.error());
             }()),
             ...);
          },
          recordFields(std::type_identity<T>{}));
      if (!matched) {
        auto skipped = r.rawValue();
        if (!skipped) return std::unexpected(skipped.error());
      }
      return res;
    });
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

// ---------------------------------------------------------------- type description

// The records met while describing types, by name: each one's JSON array of members
// {"key", "type", "optional" (left out when empty), "nullable"}. Types are written as "string",
// "integer", "number", "boolean", "raw" (any JSON, carried as bytes), "generic" (any JSON),
// {"array":T}, {"map":T}, {"nullable":T} or {"record":"Name"}.
struct RecordCatalogue {
  std::map<std::string, std::string, std::less<>> records;
  std::map<std::string, const void*, std::less<>> identities;
  std::vector<std::string> conflicts;  // names that two different C++ types share
};

namespace detail {
// The unqualified name of a type, from the compiler's own spelling of it.
template <class T>
constexpr std::string_view typeName() {
  std::string_view f = __PRETTY_FUNCTION__;
  auto start = f.find("T = ");
  if (start == std::string_view::npos) return "record";
  start += 4;
  auto end = f.find_first_of(";]", start);
  std::string_view full = f.substr(start, end - start);
  auto colons = full.rfind("::");
  return colons == std::string_view::npos ? full : full.substr(colons + 2);
}
template <class T>
struct TypeTag {
  static constexpr char id = 0;
};
}  // namespace detail

template <class T>
void describeType(Writer& w, RecordCatalogue& c) {
  if constexpr (std::is_same_v<T, std::string>) w.raw("\"string\"");
  else if constexpr (std::is_same_v<T, bool>) w.raw("\"boolean\"");
  else if constexpr (std::is_integral_v<T>) w.raw("\"integer\"");
  else if constexpr (std::is_floating_point_v<T>) w.raw("\"number\"");
  else if constexpr (std::is_same_v<T, Value>) w.raw("\"generic\"");
  else if constexpr (std::is_same_v<T, Raw>) w.raw("\"raw\"");
  else if constexpr (IsOptional<T>::value) {
    w.raw("{\"nullable\":");
    describeType<typename T::value_type>(w, c);
    w.raw("}");
  } else if constexpr (IsVector<T>::value) {
    w.raw("{\"array\":");
    describeType<typename T::value_type>(w, c);
    w.raw("}");
  } else if constexpr (IsMap<T>::value) {
    w.raw("{\"map\":");
    describeType<typename T::mapped_type>(w, c);
    w.raw("}");
  } else if constexpr (IsRecord<T>) {
    constexpr std::string_view name = detail::typeName<T>();
    w.raw("{\"record\":");
    w.string(name);
    w.raw("}");
    const void* id = &detail::TypeTag<T>::id;
    if (auto it = c.identities.find(name); it != c.identities.end()) {
      if (it->second != id) c.conflicts.emplace_back(name);
      return;
    }
    c.identities.emplace(std::string(name), id);
    c.records.emplace(std::string(name), std::string());  // stops recursion through the record itself
    Writer m;
    m.raw("[");
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
             if (!first) m.raw(",");
             first = false;
             m.raw("{\"key\":");
             m.string(f.key);
             m.raw(",\"type\":");
             if constexpr (IsOptional<M>::value) describeType<typename M::value_type>(m, c);
             else describeType<M>(m, c);
             m.raw(",\"optional\":");
             m.boolean(f.omitEmpty);
             m.raw(",\"nullable\":");
             m.boolean(IsOptional<M>::value);
             m.raw("}");
           }()),
           ...);
        },
        recordFields(std::type_identity<T>{}));
    m.raw("]");
    c.records[std::string(name)] = std::move(m.out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

// Whole-text helpers.
template <class T>
Result<T> decodeText(std::string_view text) {
  Reader r(text);
  T v{};
  if (auto res = decode(r, v); !res) return std::unexpected(res.error());
  if (auto res = r.end(); !res) return std::unexpected(res.error());
  return v;
}

template <class T>
std::string encodeText(const T& v) {
  Writer w;
  encode(w, v);
  return std::move(w.out);
}

}  // namespace zv::json
