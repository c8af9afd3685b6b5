#pragma once
// A registry of named calls over a context: one line per call, JSON arguments decoded by position into
// the declared C++ types, results encoded as JSON. Registrations look like
//   r.add("GetMessages", &GetMessages);
// where GetMessages is `Result<R> GetMessages(Ctx&, std::string, std::string, int64_t, int64_t)`.
// The host's bindings are the App instance; the shells' window operations another.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zv {

namespace registry_detail {

template <class T>
constexpr const char* paramTag() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return "text";
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_integral_v<U>) return "int";
  else if constexpr (std::is_floating_point_v<U>) return "double";
  else if constexpr (std::is_same_v<U, json::Value>) return "json";
  else if constexpr (std::is_same_v<U, std::vector<std::string>>) return "text[]";
  else if constexpr (std::is_same_v<U, std::optional<std::string>>) return "text?";
  else if constexpr (std::is_same_v<U, json::Raw>) return "raw";
  else static_assert(sizeof(U) == 0, "unsupported registry parameter type");
}

template <class R>
constexpr const char* resultTag() {
  if constexpr (std::is_void_v<R>) return "void";
  else if constexpr (std::is_same_v<R, std::string>) return "text";
  else if constexpr (std::is_same_v<R, bool>) return "bool";
  else if constexpr (std::is_integral_v<R>) return "int";
  else if constexpr (std::is_floating_point_v<R>) return "double";
  else return "json";
}

template <class T>
const char* jsonTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (std::is_same_v<U, bool>) return "boolean";
  else if constexpr (std::is_integral_v<U>) return "integer";
  else if constexpr (std::is_floating_point_v<U>) return "number";
  else if constexpr (std::is_same_v<U, std::vector<std::string>>) return "array of strings";
  else if constexpr (std::is_same_v<U, std::optional<std::string>>) return "string or null";
  else return "JSON value";
}

// Splits the argument array into the spans of its elements ("" and "null" are no arguments).
Result<std::vector<std::string_view>> splitArgs(std::string_view argsJson);

std::unexpected<Error> argError(std::string_view name, size_t index, const char* expected, const Error& why);
std::unexpected<Error> countError(std::string_view name, size_t want, size_t got);

// With nullAsZero, null decodes as the type's zero (the host's bindings always took it so); without it
// only optional and generic parameters take null.
template <class T>
Result<std::remove_cvref_t<T>> decodeArg(std::string_view name, size_t index, std::string_view span,
                                         bool nullAsZero = true) {
  using U = std::remove_cvref_t<T>;
  json::Reader r(span);
  if constexpr (!json::IsOptional<U>::value && !std::is_same_v<U, json::Value> && !std::is_same_v<U, json::Raw>) {
    if (!nullAsZero && r.peek() == json::Kind::Null)
      return argError(name, index, jsonTypeName<U>(),
                      Error(std::string("cannot decode null into ") + jsonTypeName<U>()));
  }
  U v{};
  if (auto res = json::decode(r, v); !res) return argError(name, index, jsonTypeName<U>(), res.error());
  return v;
}

}  // namespace registry_detail

template <class Ctx>
class Registry {
 public:
  using Invoker = std::function<Result<std::string>(Ctx&, const std::vector<std::string_view>&)>;

  struct Entry {
    std::string name;
    std::vector<std::string> params;
    std::string result;
    Invoker invoke;
    // Writes the result's JSON type and collects the records it uses.
    void (*describeResult)(json::Writer&, json::RecordCatalogue&) = nullptr;
  };

  struct Options {
    std::string prefix;      // callers may put it before the bare names ("main.App.")
    bool nullAsZero = true;  // a null argument decodes as the parameter type's zero
  };

  Registry() = default;
  explicit Registry(Options opts) : opts_(std::move(opts)) {}

  template <class R, class... A>
  void add(std::string name, Result<R> (*fn)(Ctx&, A...)) {
    Entry e;
    e.name = name;
    e.params = {registry_detail::paramTag<A>()...};
    e.result = registry_detail::resultTag<R>();
    e.describeResult = [](json::Writer& w, json::RecordCatalogue& c) {
      if constexpr (std::is_void_v<R>) w.string("void");
      else json::describeType<R>(w, c);
    };
    e.invoke = [fn, name, nullAsZero = opts_.nullAsZero](
                   Ctx& ctx, const std::vector<std::string_view>& args) -> Result<std::string> {
      if (args.size() != sizeof...(A)) return registry_detail::countError(name, sizeof...(A), args.size());
      return invokeWith<R, A...>(fn, name, nullAsZero, ctx, args, std::index_sequence_for<A...>{});
    };
    entries_.insert_or_assign(std::move(name), std::move(e));
  }

  // Calls by bare name or prefix + name with a JSON array of arguments ("" or "null" mean none).
  // Answers the JSON text of the result, or the call's error.
  Result<std::string> call(Ctx& ctx, std::string_view name, std::string_view argsJson) const {
    auto it = entries_.find(bare(name));
    if (it == entries_.end()) return fail("unknown binding: " + std::string(name));
    auto args = registry_detail::splitArgs(argsJson);
    if (!args) return fail(it->first + ": " + args.error().text());
    return it->second.invoke(ctx, *args);
  }

  bool has(std::string_view name) const { return entries_.contains(bare(name)); }
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
  const std::string& prefix() const { return opts_.prefix; }

  // [{"name":..., "params":[...], "result":..., "returns":<JSON type>}, ...] in name order; the
  // records the results use are added to the catalogue.
  void describeEntries(json::Writer& w, json::RecordCatalogue& records) const {
    w.raw("[");
    bool first = true;
    for (const auto& [name, e] : entries_) {
      if (!first) w.raw(",");
      first = false;
      w.raw("{\"name\":");
      w.string(name);
      w.raw(",\"params\":");
      json::encode(w, e.params);
      w.raw(",\"result\":");
      w.string(e.result);
      w.raw(",\"returns\":");
      e.describeResult(w, records);
      w.raw("}");
    }
    w.raw("]");
  }

 private:
  std::string_view bare(std::string_view name) const {
    return !opts_.prefix.empty() && name.starts_with(opts_.prefix) ? name.substr(opts_.prefix.size()) : name;
  }

  template <class R, class... A, size_t... I>
  static Result<std::string> invokeWith(Result<R> (*fn)(Ctx&, A...), const std::string& name,
                                        [[maybe_unused]] bool nullAsZero, Ctx& ctx,
                                        [[maybe_unused]] const std::vector<std::string_view>& args,
                                        std::index_sequence<I...>) {
    std::tuple<Result<std::remove_cvref_t<A>>...> decoded{
        registry_detail::decodeArg<A>(name, I, args[I], nullAsZero)...};
    std::optional<Error> err;
    auto check = [&err](const auto& d) {
      if (!err && !d) err = d.error();
    };
    std::apply([&check](const auto&... d) { (check(d), ...); }, decoded);
    if (err) return std::unexpected(std::move(*err));
    Result<R> r = fn(ctx, std::move(*std::get<I>(decoded))...);
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<R>) return std::string("null");
    else return json::encodeText(*r);
  }

  Options opts_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zv
