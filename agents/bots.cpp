// Workspace bots: eight bindings on the request layer with their log lines.
#include "agents/bots.h"

#include <optional>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace bots {

// Every ID passes through text::pathSegment before it is joined. The result ends in "/", which the
// other paths rely on when they append "ask/" or "channels/".
std::string botsPath(std::string_view workspaceID) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/bots/workspace-bots/";
}

// Builds on botsPath, so a bot path is the collection path plus the bot segment and a slash. For
// example, workspace W and bot B give "/workspaces/W/bots/workspace-bots/B/" when pathSegment
// leaves both IDs as they are.
std::string botPath(std::string_view workspaceID, std::string_view botID) {
  return botsPath(workspaceID) + text::pathSegment(botID) + "/";
}

}  // namespace bots

using bots::botPath;
using bots::botsPath;

namespace {

// An empty string leaves the key out of the body altogether instead of sending "", so this helper
// can never send an empty value.
void setIfNotEmpty(json::Value& body, const char* key, const std::string& value) {
  if (!value.empty()) body[key] = value;
}

}  // namespace

// Sends a GET with no body. A success returns the reply through chat::rawResult; an error goes to
// chat::logFailure with the message shown.
Result<json::Raw> ListWorkspaceBots(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching workspace bots for workspace " + workspaceID);
  auto data = api::request(app, "GET", botsPath(workspaceID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fetch workspace bots", data.error());
  return chat::rawResult(*data);
}

// name, system_prompt and enable_thinking are always sent, the other texts only when non-empty,
// and sandbox_size_mb only when it is positive, so 0 or -1 leaves it out. For example, an empty
// icon with sandboxSizeMB 512 gives a body with sandbox_size_mb 512 and no icon key.
Result<json::Raw> CreateWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string name,
                                     std::string systemPrompt, std::string description, std::string icon,
                                     std::string visibility, int64_t sandboxSizeMB, std::string llmModel,
                                     std::string llmConnectorID, std::string loopProfile, bool enableThinking) {
  json::Value body = json::Value::object();
  body["name"] = name;
  body["system_prompt"] = systemPrompt;
  setIfNotEmpty(body, "description", description);
  setIfNotEmpty(body, "icon", icon);
  setIfNotEmpty(body, "visibility", visibility);
  if (sandboxSizeMB > 0) body["sandbox_size_mb"] = sandboxSizeMB;
  setIfNotEmpty(body, "llm_model", llmModel);
  setIfNotEmpty(body, "llm_connector_id", llmConnectorID);
  setIfNotEmpty(body, "loop_profile", loopProfile);
  body["enable_thinking"] = enableThinking;
  // The log line prints loopProfile even when it is empty and was left out of the body, which
  // gives "(profile=)".
  app.log("API",
          "Creating workspace bot '" + name + "' in workspace " + workspaceID + " (profile=" + loopProfile + ")");
  auto data = api::request(app, "POST", botsPath(workspaceID), chat::body(body), accessToken);
  if (!data) return chat::logFailure(app, "Failed to create workspace bot", data.error());
  app.log("API", "Workspace bot '" + name + "' created successfully");
  return chat::rawResult(*data);
}

// Sent as a PATCH. Text fields are added only when non-empty, so an empty argument leaves that
// field out rather than clearing it; llm_model and llm_connector_id are the exception.
Result<json::Raw> UpdateWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                     std::string name, std::string systemPrompt, std::string description,
                                     std::string icon, std::string visibility, std::string autoTTS,
                                     std::string llmModel, std::string llmConnectorID, std::string kokoroVoice) {
  json::Value body = json::Value::object();
  setIfNotEmpty(body, "name", name);
  setIfNotEmpty(body, "system_prompt", systemPrompt);
  setIfNotEmpty(body, "description", description);
  setIfNotEmpty(body, "icon", icon);
  setIfNotEmpty(body, "visibility", visibility);
  // auto_tts has three states: exactly "true" or "false" sets it, and anything else, including ""
  // or "True", leaves it out.
  if (autoTTS == "true") body["auto_tts"] = true;
  else if (autoTTS == "false") body["auto_tts"] = false;
  // The model and its connector are written on every update; the empty text clears them.
  body["llm_model"] = llmModel;
  body["llm_connector_id"] = llmConnectorID;
  // kokoro_voice is sent for every value except the sentinel, so an empty string goes out as ""
  // and is not the same as "__unset__".
  if (kokoroVoice != "__unset__") body["kokoro_voice"] = kokoroVoice;
  app.log("API", "Updating workspace bot " + botID + " in workspace " + workspaceID);
  auto data = api::request(app, "PATCH", botPath(workspaceID, botID), chat::body(body), accessToken);
  if (!data) return chat::logFailure(app, "Failed to update workspace bot", data.error());
  app.log("API", "Workspace bot " + botID + " updated");
  return chat::rawResult(*data);
}

// On success the reply body is dropped and an empty Result is returned.
Result<void> DeleteWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string botID) {
  app.log("API", "Deleting workspace bot " + botID + " in workspace " + workspaceID);
  auto data = api::request(app, "DELETE", botPath(workspaceID, botID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to delete workspace bot", data.error());
  app.log("API", "Workspace bot " + botID + " deleted");
  return {};
}

// POSTs {"message": ...} to the bot path plus "ask/". The message is sent even when it is empty.
Result<json::Raw> AskWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                  std::string message) {
  json::Value body = json::Value::object();
  body["message"] = message;
  app.log("API", "Asking workspace bot " + botID + " in workspace " + workspaceID);
  auto data = api::request(app, "POST", botPath(workspaceID, botID) + "ask/", chat::body(body), accessToken);
  if (!data) return chat::logFailure(app, "Failed to ask workspace bot", data.error());
  app.log("API", "Asked workspace bot " + botID);
  return chat::rawResult(*data);
}

// Sends a GET to the bot path plus "channels/"; the same path with POST adds a channel.
Result<json::Raw> ListWorkspaceBotChannels(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID) {
  app.log("API", "Listing channels for workspace bot " + botID);
  auto data = api::request(app, "GET", botPath(workspaceID, botID) + "channels/", std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to list workspace bot channels", data.error());
  return chat::rawResult(*data);
}

// channel_id goes in the body here, while removal puts the channel in the path.
Result<json::Raw> AddWorkspaceBotToChannel(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID, std::string channelID) {
  json::Value body = json::Value::object();
  body["channel_id"] = channelID;
  app.log("API", "Adding workspace bot " + botID + " to channel " + channelID);
  auto data = api::request(app, "POST", botPath(workspaceID, botID) + "channels/", chat::body(body), accessToken);
  if (!data) return chat::logFailure(app, "Failed to add workspace bot to channel", data.error());
  app.log("API", "Added workspace bot " + botID + " to channel " + channelID);
  return chat::rawResult(*data);
}

Result<void> RemoveWorkspaceBotFromChannel(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID, std::string channelID) {
  app.log("API", "Removing workspace bot " + botID + " from channel " + channelID);
  // The channel ID becomes a further path segment and passes through text::pathSegment like the
  // workspace and bot IDs, as in ".../B/channels/C/".
  std::string path = botPath(workspaceID, botID) + "channels/" + text::pathSegment(channelID) + "/";
  auto data = api::request(app, "DELETE", path, std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to remove workspace bot from channel", data.error());
  app.log("API", "Removed workspace bot " + botID + " from channel " + channelID);
  return {};
}

// Registers each of the eight bindings under its own function's name.
void registerWorkspaceBotBindings(Bindings& b) {
  b.add("ListWorkspaceBots", &ListWorkspaceBots);
  b.add("CreateWorkspaceBot", &CreateWorkspaceBot);
  b.add("UpdateWorkspaceBot", &UpdateWorkspaceBot);
  b.add("DeleteWorkspaceBot", &DeleteWorkspaceBot);
  b.add("AskWorkspaceBot", &AskWorkspaceBot);
  b.add("ListWorkspaceBotChannels", &ListWorkspaceBotChannels);
  b.add("AddWorkspaceBotToChannel", &AddWorkspaceBotToChannel);
  b.add("RemoveWorkspaceBotFromChannel", &RemoveWorkspaceBotFromChannel);
}

}  // namespace zv
