// AI agents and their sandboxes: the request, the raw reply handed through, and the log lines.
#include "agents/agents.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// The workspace ID goes through text::pathSegment before it is joined. The fixed parts and the
// trailing slash are literal, and botPath and every bots/ request in this file build on this
// prefix.
std::string botsPath(std::string_view workspaceID) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/bots/";
}

// Extends botsPath with the bot ID, also passed through text::pathSegment, plus a closing slash.
// Callers can then append sub-resources such as "respin/" or "interrupt/" directly.
std::string botPath(std::string_view workspaceID, std::string_view botID) {
  return botsPath(workspaceID) + text::pathSegment(botID) + "/";
}

// Only the sandbox ID goes through text::pathSegment; the action is inserted as given. The callers
// here pass fixed words such as "suspend", which gives "/sandboxes/<id>/suspend/".
std::string sandboxPath(std::string_view sandboxID, std::string_view action) {
  return "/sandboxes/" + text::pathSegment(sandboxID) + "/" + std::string(action) + "/";
}

// One sandbox action without a body or a result, between its start, failure and success lines.
Result<void> sandboxAction(App& app, const std::string& accessToken, const std::string& sandboxID,
                           std::string_view action, const std::string& start, std::string_view failure,
                           const std::string& success) {
  app.log("API", start);
  // A POST with no body. The reply's contents are not used, only whether the request layer reports
  // success.
  auto data = api::request(app, "POST", sandboxPath(sandboxID, action), std::nullopt, accessToken);
  // On failure, the failure text and the request's error go to chat::logFailure and its result is
  // returned, so the success line is never written.
  if (!data) return chat::logFailure(app, failure, data.error());
  app.log("API", success);
  return {};
}

}  // namespace

// name, description, webhook_url, llm_model and is_huddle_agent are set even when their texts are
// empty. A sandbox size of zero or below leaves its key out, so 0 and -1 give the same body.
std::string createAgentBody(const std::string& name, const std::string& description, const std::string& webhookURL,
                            int64_t sandboxSizeMB, const std::string& llmModel, const std::string& llmConnectorID,
                            bool isHuddleAgent, const std::string& sourceChannelID, const std::string& loopProfile) {
  json::Value body = json::Value::object();
  body["name"] = name;
  body["description"] = description;
  body["webhook_url"] = webhookURL;
  body["llm_model"] = llmModel;
  body["is_huddle_agent"] = isHuddleAgent;
  if (sandboxSizeMB > 0) body["sandbox_size_mb"] = sandboxSizeMB;
  if (!loopProfile.empty()) body["loop_profile"] = loopProfile;
  if (!llmConnectorID.empty()) body["llm_connector_id"] = llmConnectorID;
  if (!sourceChannelID.empty()) body["source_channel_id"] = sourceChannelID;
  return json::dump(body);
}

Result<json::Raw> CreateAgent(App& app, std::string accessToken, std::string workspaceID, std::string name,
                              std::string description, std::string webhookURL, int64_t sandboxSizeMB,
                              std::string llmModel, std::string llmConnectorID, bool isHuddleAgent,
                              std::string sourceChannelID, std::string loopProfile) {
  // Connector, channel and profile are logged even when empty, so this line shows blanks where the
  // body omits those keys.
  app.log("API", fmt::format("Creating agent '{}' in workspace {} (model={}, connector={}, huddle={}, channel={}, "
                             "profile={})",
                             name, workspaceID, llmModel, llmConnectorID, isHuddleAgent, sourceChannelID, loopProfile));
  auto body = createAgentBody(name, description, webhookURL, sandboxSizeMB, llmModel, llmConnectorID, isHuddleAgent,
                              sourceChannelID, loopProfile);
  // The body goes to the bots collection itself, "/workspaces/<workspace>/bots/", with no bot
  // segment.
  auto data = api::request(app, "POST", botsPath(workspaceID), body, accessToken);
  if (!data) return chat::logFailure(app, "Failed to create agent", data.error());
  app.log("API", fmt::format("Agent '{}' created successfully", name));
  // The reply text is handed to chat::rawResult rather than parsed here.
  return chat::rawResult(*data);
}

// Unlike most bindings here, this one writes no log lines and passes a failed request back
// unchanged, without chat::logFailure.
Result<json::Raw> GetAgentProfiles(App& app, std::string accessToken, std::string workspaceID) {
  auto data = api::request(app, "GET", botsPath(workspaceID) + "profiles/", std::nullopt, accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> RespinAgent(App& app, std::string accessToken, std::string workspaceID, std::string botID) {
  app.log("API", fmt::format("Respinning agent sandbox: bot={} workspace={}", botID, workspaceID));
  // Respin addresses the agent by workspace and bot. Suspend, resume and restart instead address
  // the sandbox by its own ID.
  auto data = api::request(app, "POST", botPath(workspaceID, botID) + "respin/", std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to respin agent", data.error());
  app.log("API", fmt::format("Agent {} respin initiated (202 Accepted)", botID));
  return chat::rawResult(*data);
}

Result<void> DeleteAgent(App& app, std::string accessToken, std::string workspaceID, std::string botID) {
  app.log("API", fmt::format("Deleting agent {} in workspace {} (will also destroy sandbox)", botID, workspaceID));
  // A DELETE with no body. As in sandboxAction, the reply body is dropped and only success or
  // failure is returned.
  auto data = api::request(app, "DELETE", botPath(workspaceID, botID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to delete agent", data.error());
  app.log("API", fmt::format("Agent {} deleted and sandbox destroyed", botID));
  return {};
}

// Suspend, resume and restart differ only in the action word and the three log texts they pass to
// sandboxAction.
Result<void> SuspendAgent(App& app, std::string accessToken, std::string sandboxID) {
  return sandboxAction(app, accessToken, sandboxID, "suspend", "Suspending agent sandbox " + sandboxID,
                       "Failed to suspend agent", fmt::format("Agent sandbox {} suspended (hibernated)", sandboxID));
}

Result<void> ResumeAgent(App& app, std::string accessToken, std::string sandboxID) {
  return sandboxAction(app, accessToken, sandboxID, "resume", "Resuming agent sandbox " + sandboxID,
                       "Failed to resume agent", fmt::format("Agent sandbox {} resumed (thawed)", sandboxID));
}

Result<void> RestartSandbox(App& app, std::string accessToken, std::string sandboxID) {
  return sandboxAction(app, accessToken, sandboxID, "restart", "Restarting sandbox " + sandboxID,
                       "Failed to restart sandbox", fmt::format("Sandbox {} restart initiated", sandboxID));
}

// Like GetAgentProfiles, this writes no log lines and passes a failed request back unlogged.
Result<json::Raw> GetSandboxPreview(App& app, std::string accessToken, std::string sandboxID) {
  auto data = api::request(app, "GET", sandboxPath(sandboxID, "preview"), std::nullopt, accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

Result<void> InterruptAgent(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                            std::string channelID, std::string workerID) {
  app.log("API", fmt::format("Interrupting agent {} in channel {}", botID, channelID));
  json::Value body = json::Value::object();
  // channel_id is always sent, even when empty; worker_id is added only when one is given.
  body["channel_id"] = channelID;
  if (!workerID.empty()) body["worker_id"] = workerID;
  // The object goes out through chat::body, whereas CreateAgent sends the text that json::dump
  // produced in createAgentBody.
  auto data = api::request(app, "POST", botPath(workspaceID, botID) + "interrupt/", chat::body(body), accessToken);
  if (!data) return chat::logFailure(app, "Failed to interrupt agent", data.error());
  app.log("API", fmt::format("Agent {} interrupted successfully", botID));
  return {};
}

// Callers reach each function by the string given here, so renaming a string breaks every call
// made by the old name.
void registerAgentBindings(Bindings& b) {
  b.add("CreateAgent", &CreateAgent);
  b.add("GetAgentProfiles", &GetAgentProfiles);
  b.add("RespinAgent", &RespinAgent);
  b.add("DeleteAgent", &DeleteAgent);
  b.add("SuspendAgent", &SuspendAgent);
  b.add("ResumeAgent", &ResumeAgent);
  b.add("RestartSandbox", &RestartSandbox);
  b.add("GetSandboxPreview", &GetSandboxPreview);
  b.add("InterruptAgent", &InterruptAgent);
}

}  // namespace zv
