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

}  // namespace zv::chat
