#pragma once
// Small helpers shared by the chat binding units.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "api/request.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv::chat {

// A request body from a generic object: compact, keys in ascending order.
inline api::Body body(const json::Value& v) { return json::dump(v); }

// Logs "<prefix>: <error>" at ERROR and hands the error on unchanged.
inline std::unexpected<Error> logFailure(App& app, std::string_view prefix, const Error& e) {
  app.log("ERROR", std::string(prefix) + ": " + e.text());
  return std::unexpected(e);
}

// Copies every top-level member of the metadata object into the body; text that is empty or not a
// JSON object leaves the body as it is.
void mergeMetadata(json::Value& body, std::string_view metadataJSON);

// An argument that must be a JSON object or null, as the request body it becomes: the exact bytes
// the UI sent, or "null".
Result<std::string> objectArgument(std::string_view binding, int position, const json::Raw& arg);

// A JSON object of text members in the order given (where the platform's examples fix an order).
std::string textObject(std::initializer_list<std::pair<const char*, std::string>> members);

// The first n bytes, for log lines that show the start of a reply.
inline std::string head(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace zv::chat
