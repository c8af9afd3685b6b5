#include "host/bindings.h"

namespace zv {

namespace binding_detail {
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
}  // namespace binding_detail

Result<std::string> Bindings::call(App& app, std::string_view name, std::string_view argsJson) const {
  std::string_view bare = name.starts_with(kBindingPrefix) ? name.substr(kBindingPrefix.size()) : name;
  auto it = entries_.find(bare);
  if (it == entries_.end()) return fail("unknown binding: " + std::string(name));
  auto args = binding_detail::splitArgs(argsJson);
  if (!args) return fail(it->first + ": " + args.error().text());
  return it->second.invoke(app, *args);
}

bool Bindings::has(std::string_view name) const {
  std::string_view bare = name.starts_with(kBindingPrefix) ? name.substr(kBindingPrefix.size()) : name;
  return entries_.contains(bare);
}

std::string Bindings::describe() const {
  json::Writer w;
  w.raw("{\"bindings\":[");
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
    w.raw("}");
  }
  w.raw("]}");
  return std::move(w.out);
}

}  // namespace zv
