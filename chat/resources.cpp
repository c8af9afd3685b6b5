// Channel resources: each binding is one call of the request layer, its reply handed on raw.
#include "chat/resources.h"

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

using chat::logFailure;

namespace {
// Escapes the channel ID as one path segment, so "c/2" is sent as "c%2F2" rather than adding a
// path level.
std::string resourcePath(const std::string& channelID) {
  return "/channels/" + text::pathSegment(channelID) + "/resource";
}
}  // namespace

// Logs the request under API first. A failed request goes to logFailure, which records "Failed to
// fetch channel resource: <message>" and returns the error. A successful reply is checked by
// rawResult to be one JSON value or empty.
Result<json::Raw> GetChannelResource(App& app, std::string accessToken, std::string channelID) {
  app.log("API", "Fetching resource for channel " + channelID);
  auto data = api::get(app, resourcePath(channelID), accessToken);
  if (!data) return logFailure(app, "Failed to fetch channel resource", data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> UpdateChannelResource(App& app, std::string accessToken, std::string channelID, std::string content,
                                        int64_t version) {
  app.log("API", "Updating resource for channel " + channelID + " (version " + std::to_string(version) + ")");
  // The body carries the new content and the version the edit started from; empty content and
  // version 0 are sent as given.
  json::Value body = {{"content", content}, {"version", version}};
  auto data = api::put(app, resourcePath(channelID), chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to update channel resource", data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> GetChannelResourceHistory(App& app, std::string accessToken, std::string channelID, int64_t limit,
                                            int64_t offset) {
  app.log("API", "Fetching resource history for channel " + channelID);
  // limit and offset are written as decimal numbers with no range check; limit 20 with offset 40
  // asks for the third page of 20.
  auto data = api::get(
      app, resourcePath(channelID) + "/history?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset),
      accessToken);
  if (!data) return logFailure(app, "Failed to fetch channel resource history", data.error());
  return chat::rawResult(*data);
}

// Exposes the three functions to the UI under their own names.
void registerResourceBindings(Bindings& b) {
  b.add("GetChannelResource", &GetChannelResource);
  b.add("UpdateChannelResource", &UpdateChannelResource);
  b.add("GetChannelResourceHistory", &GetChannelResourceHistory);
}

}  // namespace zv
