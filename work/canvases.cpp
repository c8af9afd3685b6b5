// Canvases: eleven bindings, each one authenticated request through the request layer.
#include "work/canvases.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"
#include "work/boards.h"

namespace zv {

namespace {

// JSON text without the white space between tokens; strings are copied byte for byte.
std::string compact(std::string_view s) {
  // Validity is not checked here; canvasBody parses the text first, so this pass only has to tell
  // strings apart from the space between tokens. For example { "a" : "x \" y" } becomes {"a":"x \"
  // y"}.
  std::string out;
  out.reserve(s.size());
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      out += c;
      // An escaped character is copied and never ends the string, so the quote in \" stays inside
      // it.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    // Only the four JSON white-space characters are dropped, and only outside strings.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

// With workspace w1 this gives /workspaces/w1/canvases. Each identifier goes through
// text::pathSegment, so one that holds a slash stays one segment.
std::string canvases(std::string_view workspaceID) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/canvases";
}
std::string canvas(std::string_view workspaceID, std::string_view canvasID) {
  return canvases(workspaceID) + "/" + text::pathSegment(canvasID);
}

// A failure from the request layer is returned as it came, with no log line of its own. On success
// the reply data becomes raw JSON through chat::rawResult.
Result<json::Raw> send(App& app, std::string_view method, const std::string& path, const api::Body& body,
                       std::string_view token) {
  auto data = api::request(app, method, path, body, token);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

// The body is checked and compacted before the request, so a malformed body fails without reaching
// the platform.
Result<json::Raw> sendBody(App& app, std::string_view method, const std::string& path, const json::Raw& arg,
                           std::string_view token) {
  auto body = canvasBody(arg);
  if (!body) return std::unexpected(body.error());
  return send(app, method, path, *body, token);
}

// DELETE goes with no body and the reply data is dropped, so only success or the request's error
// comes back.
Result<void> sendNone(App& app, const std::string& path, std::string_view token) {
  auto data = api::request(app, "DELETE", path, std::nullopt, token);
  if (!data) return std::unexpected(data.error());
  return {};
}

}  // namespace

Result<api::Body> canvasBody(const json::Raw& arg) {
  // An empty raw value is the null case and is sent as the text null.
  if (arg.empty()) return api::Body{"null"};
  // The parse only validates: the parsed value is discarded and the original text, compacted, is
  // sent. Key order, repeated keys and number spellings therefore survive.
  if (auto parsed = json::parse(arg.bytes); !parsed) return std::unexpected(parsed.error());
  return api::Body{compact(arg.bytes)};
}

Result<json::Raw> GetCanvases(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching canvases for workspace " + workspaceID);
  auto data = api::request(app, "GET", canvases(workspaceID), std::nullopt, accessToken);
  // Unlike the other canvas bindings, this one adds its own failure line through chat::logFailure.
  if (!data) return chat::logFailure(app, "Failed to fetch canvases", data.error());
  auto raw = chat::rawResult(*data);
  // The size is that of the unwrapped data: for {"canvases":[{"id":"c1"}]} the line reads 26
  // bytes.
  if (raw) app.log("API", fmt::format("Got canvases response ({} bytes)", raw->bytes.size()));
  return raw;
}

Result<json::Raw> GetCanvasDetail(App& app, std::string accessToken, std::string workspaceID, std::string canvasID) {
  app.log("API", "Fetching canvas detail " + canvasID);
  return send(app, "GET", canvas(workspaceID, canvasID), std::nullopt, accessToken);
}

Result<json::Raw> CreateCanvas(App& app, std::string accessToken, std::string workspaceID, json::Raw body) {
  app.log("API", "Creating canvas in workspace " + workspaceID);
  return sendBody(app, "POST", canvases(workspaceID), body, accessToken);
}

Result<json::Raw> UpdateCanvas(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                               json::Raw body) {
  return sendBody(app, "PUT", canvas(workspaceID, canvasID), body, accessToken);
}

Result<void> DeleteCanvas(App& app, std::string accessToken, std::string workspaceID, std::string canvasID) {
  return sendNone(app, canvas(workspaceID, canvasID), accessToken);
}

Result<json::Raw> CreateCanvasElement(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                      json::Raw body) {
  return sendBody(app, "POST", canvas(workspaceID, canvasID) + "/elements", body, accessToken);
}

Result<json::Raw> UpdateCanvasElement(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                      std::string elementID, json::Raw body) {
  return sendBody(app, "PUT", canvas(workspaceID, canvasID) + "/elements/" + text::pathSegment(elementID), body,
                  accessToken);
}

Result<void> DeleteCanvasElement(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                 std::string elementID) {
  return sendNone(app, canvas(workspaceID, canvasID) + "/elements/" + text::pathSegment(elementID), accessToken);
}

Result<json::Raw> GetCanvasMembers(App& app, std::string accessToken, std::string workspaceID, std::string canvasID) {
  return send(app, "GET", canvas(workspaceID, canvasID) + "/members", std::nullopt, accessToken);
}

Result<json::Raw> AddCanvasMember(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                  json::Raw body) {
  // This one body goes through boardBody, not canvasBody. It is decoded and written again with
  // keys ascending, and null sends no body.
  auto payload = boardBody(body);
  if (!payload) return std::unexpected(payload.error());
  return send(app, "POST", canvas(workspaceID, canvasID) + "/members", *payload, accessToken);
}

Result<void> RemoveCanvasMember(App& app, std::string accessToken, std::string workspaceID, std::string canvasID,
                                std::string userID) {
  return sendNone(app, canvas(workspaceID, canvasID) + "/members/" + text::pathSegment(userID), accessToken);
}

// Each binding is registered under the name of its function.
void registerCanvasBindings(Bindings& b) {
  b.add("GetCanvases", &GetCanvases);
  b.add("GetCanvasDetail", &GetCanvasDetail);
  b.add("CreateCanvas", &CreateCanvas);
  b.add("UpdateCanvas", &UpdateCanvas);
  b.add("DeleteCanvas", &DeleteCanvas);
  b.add("CreateCanvasElement", &CreateCanvasElement);
  b.add("UpdateCanvasElement", &UpdateCanvasElement);
  b.add("DeleteCanvasElement", &DeleteCanvasElement);
  b.add("GetCanvasMembers", &GetCanvasMembers);
  b.add("AddCanvasMember", &AddCanvasMember);
  b.add("RemoveCanvasMember", &RemoveCanvasMember);
}

}  // namespace zv
