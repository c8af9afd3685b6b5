// Routines: the request, the raw reply handed through, and the log lines.
#include "agents/routines.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// The workspace ID goes through text::pathSegment, and the path ends in "/", so routinePath and
// the "fire/" suffix can be appended directly.
std::string routinesPath(std::string_view workspaceID) {
  return "/workspaces/" + text::pathSegment(workspaceID) + "/bots/routines/";
}

// For example, workspace W and routine R give "/workspaces/W/bots/routines/R/" when pathSegment
// leaves both as they are. Detail, update and delete all share this path.
std::string routinePath(std::string_view workspaceID, std::string_view routineID) {
  return routinesPath(workspaceID) + text::pathSegment(routineID) + "/";
}

// As in the bots code, an empty value means the key is absent, never an empty string.
void setIfNotEmpty(json::Value& body, const char* key, const std::string& value) {
  if (!value.empty()) body[key] = value;
}

}  // namespace

// The four required keys are written even when empty, and each optional one is added only when
// non-empty. For example, an empty scheduleCron with schedulePreset set yields schedule_preset and
// no schedule_cron. The text from json::dump is passed on as the request body.
std::string createRoutineBody(const std::string& name, const std::string& prompt, const std::string& botAppID,
                              const std::string& triggerType, const std::string& scheduleCron,
                              const std::string& schedulePreset, const std::string& outputChannelID,
                              const std::string& listenChannelID, const std::string& listenKeyword) {
  json::Value body = json::Value::object();
  body["name"] = name;
  body["prompt"] = prompt;
  body["bot_user_id"] = botAppID;
  body["trigger_type"] = triggerType;
  setIfNotEmpty(body, "schedule_cron", scheduleCron);
  setIfNotEmpty(body, "schedule_preset", schedulePreset);
  setIfNotEmpty(body, "output_channel_id", outputChannelID);
  setIfNotEmpty(body, "listen_channel_id", listenChannelID);
  setIfNotEmpty(body, "listen_keyword", listenKeyword);
  return json::dump(body);
}

// Sends a GET with no body. A failure goes to chat::logFailure; a success goes through
// chat::rawResult.
Result<json::Raw> ListRoutines(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching routines for workspace " + workspaceID);
  auto data = api::request(app, "GET", routinesPath(workspaceID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fetch routines", data.error());
  return chat::rawResult(*data);
}

// The start line is logged before the body is built. The success line is logged only after the
// request returns without error.
Result<json::Raw> CreateRoutine(App& app, std::string accessToken, std::string workspaceID, std::string name,
                                std::string prompt, std::string botAppID, std::string triggerType,
                                std::string scheduleCron, std::string schedulePreset, std::string outputChannelID,
                                std::string listenChannelID, std::string listenKeyword) {
  app.log("API", fmt::format("Creating routine '{}' in workspace {} (trigger={}, agent={})", name, workspaceID,
                             triggerType, botAppID));
  auto body = createRoutineBody(name, prompt, botAppID, triggerType, scheduleCron, schedulePreset, outputChannelID,
                                listenChannelID, listenKeyword);
  auto data = api::request(app, "POST", routinesPath(workspaceID), body, accessToken);
  if (!data) return chat::logFailure(app, "Failed to create routine", data.error());
  app.log("API", fmt::format("Routine '{}' created successfully", name));
  return chat::rawResult(*data);
}

// Every checked argument, null included, is parsed and dumped again before sending, so the PATCH
// body takes json::dump's form. A check or parse error returns before anything is logged or sent.
// UpdateWorkspaceLLMConfig differs here: it sends a literal null as given.
Result<json::Raw> UpdateRoutine(App& app, std::string accessToken, std::string workspaceID, std::string routineID,
                                json::Raw fields) {
  auto checked = chat::objectArgument("UpdateRoutine", 4, fields);
  if (!checked) return std::unexpected(checked.error());
  auto parsed = json::parse(*checked);
  if (!parsed) return std::unexpected(parsed.error());
  app.log("API", fmt::format("Updating routine {} in workspace {}", routineID, workspaceID));
  auto data = api::request(app, "PATCH", routinePath(workspaceID, routineID), json::dump(*parsed), accessToken);
  if (!data) return chat::logFailure(app, "Failed to update routine", data.error());
  app.log("API", fmt::format("Routine {} updated", routineID));
  return chat::rawResult(*data);
}

Result<void> DeleteRoutine(App& app, std::string accessToken, std::string workspaceID, std::string routineID) {
  app.log("API", fmt::format("Deleting routine {} in workspace {}", routineID, workspaceID));
  auto data = api::request(app, "DELETE", routinePath(workspaceID, routineID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to delete routine", data.error());
  app.log("API", fmt::format("Routine {} deleted", routineID));
  return {};
}

// Sends a POST with no body, which doRequest turns into an explicit empty body. The reply is
// returned raw.
Result<json::Raw> FireRoutine(App& app, std::string accessToken, std::string workspaceID, std::string routineID) {
  app.log("API", fmt::format("Firing routine {} in workspace {}", routineID, workspaceID));
  auto data = api::request(app, "POST", routinePath(workspaceID, routineID) + "fire/", std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fire routine", data.error());
  app.log("API", fmt::format("Routine {} fired", routineID));
  return chat::rawResult(*data);
}

// Uses the same path as update and delete, only with GET.
Result<json::Raw> GetRoutineDetail(App& app, std::string accessToken, std::string workspaceID, std::string routineID) {
  app.log("API", "Fetching routine detail " + routineID);
  auto data = api::request(app, "GET", routinePath(workspaceID, routineID), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fetch routine detail", data.error());
  return chat::rawResult(*data);
}

// Registers the six bindings, each under its function's name.
void registerRoutineBindings(Bindings& b) {
  b.add("ListRoutines", &ListRoutines);
  b.add("CreateRoutine", &CreateRoutine);
  b.add("UpdateRoutine", &UpdateRoutine);
  b.add("DeleteRoutine", &DeleteRoutine);
  b.add("FireRoutine", &FireRoutine);
  b.add("GetRoutineDetail", &GetRoutineDetail);
}

}  // namespace zv
