#pragma once
// Routines: standing prompts that the platform fires for an agent. Six bindings, each one
// authenticated request through the request layer.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// The body of CreateRoutine: name, prompt, agent and trigger always, every other text only when not
// empty; keys ascending. The agent goes out as "bot_user_id".
std::string createRoutineBody(const std::string& name, const std::string& prompt, const std::string& botAppID,
                              const std::string& triggerType, const std::string& scheduleCron,
                              const std::string& schedulePreset, const std::string& outputChannelID,
                              const std::string& listenChannelID, const std::string& listenKeyword);

Result<json::Raw> ListRoutines(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> CreateRoutine(App& app, std::string accessToken, std::string workspaceID, std::string name,
                                std::string prompt, std::string botAppID, std::string triggerType,
                                std::string scheduleCron, std::string schedulePreset, std::string outputChannelID,
                                std::string listenChannelID, std::string listenKeyword);
// fields: a JSON object (or null), sent as the body with its keys in ascending order.
Result<json::Raw> UpdateRoutine(App& app, std::string accessToken, std::string workspaceID, std::string routineID,
                                json::Raw fields);
Result<void> DeleteRoutine(App& app, std::string accessToken, std::string workspaceID, std::string routineID);
Result<json::Raw> FireRoutine(App& app, std::string accessToken, std::string workspaceID, std::string routineID);
Result<json::Raw> GetRoutineDetail(App& app, std::string accessToken, std::string workspaceID, std::string routineID);

void registerRoutineBindings(Bindings& b);

}  // namespace zv
