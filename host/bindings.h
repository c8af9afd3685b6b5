#pragma once
// The bindings registry: one line per binding, JSON arguments decoded by position into the declared
// C++ types, results encoded as JSON. Registrations look like
//   b.add("GetMessages", &GetMessages);
// where GetMessages is `Result<R> GetMessages(App&, std::string, std::string, int64_t, int64_t)`.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

// Prefix under which the UI calls every binding.
inline constexpr std::string_view kBindingPrefix = "main.App.";

namespace binding_detail {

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
  else static_assert(sizeof(U) == 0, "unsupported binding parameter type");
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

// Splits the argument array into the spans of its elements.
Result<std::vector<std::string_view>> splitArgs(std::string_view argsJson);

template <class T>
Result<std::remove_cvref_t<T>> decodeArg(std::string_view name, size_t index, std::string_view span) {
  using U = std::remove_cvref_t<T>;
  json::Reader r(span);
  U v{};
  if (auto res = json::decode(r, v); !res)
    return fail(std::string(name) + ": argument " + std::to_string(index + 1) + ": expected " + jsonTypeName<U>() +
                " (" + res.error().text() + ")");
  return v;
}

}  // namespace binding_detail

class Bindings {
 public:
  using Invoker = std::function<Result<std::string>(App&, const std::vector<std::string_view>&)>;

  struct Entry {
    std::string name;
    std::vector<std::string> params;
    std::string result;
    Invoker invoke;
  };

  template <class R, class... A>
  void add(std::string name, Result<R> (*fn)(App&, A...)) {
    Entry e;
    e.name = name;
    e.params = {binding_detail::paramTag<A>()...};
    e.result = binding_detail::resultTag<R>();
    e.invoke = [fn, name](App& app, const std::vector<std::string_view>& args) -> Result<std::string> {
      if (args.size() != sizeof...(A))
        return fail(name + ": expected " + std::to_string(sizeof...(A)) + " argument" + (sizeof...(A) == 1 ? "" : "s") +
                    ", got " + std::to_string(args.size()));
      return invokeWith<R, A...>(fn, name, app, args, std::index_sequence_for<A...>{});
    };
    entries_.insert_or_assign(std::move(name), std::move(e));
  }

  // Calls by bare name or "main.App.Name" with a JSON array of arguments ("" or "null" mean none).
  // Answers the JSON text of the result, or the binding's error.
  Result<std::string> call(App& app, std::string_view name, std::string_view argsJson) const;
  bool has(std::string_view name) const;
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }
  // {"bindings":[{"name":..., "params":[...], "result":...}, ...]} in name order.
  std::string describe() const;

 private:
  template <class R, class... A, size_t... I>
  static Result<std::string> invokeWith(Result<R> (*fn)(App&, A...), const std::string& name, App& app,
                                        const std::vector<std::string_view>& args, std::index_sequence<I...>) {
    std::tuple<Result<std::remove_cvref_t<A>>...> decoded{binding_detail::decodeArg<A>(name, I, args[I])...};
    std::optional<Error> err;
    auto check = [&err](const auto& d) {
      if (!err && !d) err = d.error();
    };
    std::apply([&check](const auto&... d) { (check(d), ...); }, decoded);
    if (err) return std::unexpected(std::move(*err));
    Result<R> r = fn(app, std::move(*std::get<I>(decoded))...);
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<R>) return std::string("null");
    else return json::encodeText(*r);
  }

  std::map<std::string, Entry, std::less<>> entries_;
};

// Every area's registrations, generated by the build from the list of binding units.
void registerAllBindings(Bindings& b);

}  // namespace zv
