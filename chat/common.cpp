#include "chat/common.h"

namespace zv::chat {

void mergeMetadata(json::Value& body, std::string_view metadataJSON) {
  if (metadataJSON.empty()) return;
  auto meta = json::parse(metadataJSON);
  if (!meta || !meta->is_object()) return;
  for (auto& [key, value] : meta->items()) body[key] = value;
}

Result<std::string> objectArgument(std::string_view binding, int position, const json::Raw& arg) {
  if (arg.empty()) return std::string("null");
  json::Reader r(arg.bytes);
  if (auto k = r.peek(); k != json::Kind::Object)
    return fail(std::string(binding) + ": argument " + std::to_string(position) + ": expected object (" +
                json::detail::typeError("object", k).error().text() + ")");
  return arg.bytes;
}

std::string textObject(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Writer w;
  w.raw("{");
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) w.raw(",");
    first = false;
    w.string(key);
    w.raw(":");
    w.string(value);
  }
  w.raw("}");
  return std::move(w.out);
}

}  // namespace zv::chat
