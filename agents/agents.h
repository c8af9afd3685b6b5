#pragma once
// AI agents and their sandboxes: nine bindings, each one authenticated request through the request
// layer. The platform calls agents bots; their sandboxes are addressed by the sandbox alone.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// The body of CreateAgent: five keys always, the size only when positive, the other texts only when
// not empty; keys ascending.
std::string createAgentBody(const std::string& name, const std::string& description, const std::string& webhookURL,
                            int64_t sandboxSizeMB, const std::string& llmModel, const std::string& llmConnectorID,
                            bool isHuddleAgent, const std::string& sourceChannelID, const std::string& loopProfile);

Result<json::Raw> CreateAgent(App& app, std::string accessToken, std::string workspaceID, std::string name,
                              std::string description, std::string webhookURL, int64_t sandboxSizeMB,
                              std::string llmModel, std::string llmConnectorID, bool isHuddleAgent,
                              std::string sourceChannelID, std::string loopProfile);
Result<json::Raw> GetAgentProfiles(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> RespinAgent(App& app, std::string accessToken, std::string workspaceID, std::string botID);
Result<void> DeleteAgent(App& app, std::string accessToken, std::string workspaceID, std::string botID);
Result<void> SuspendAgent(App& app, std::string accessToken, std::string sandboxID);
Result<void> ResumeAgent(App& app, std::string accessToken, std::string sandboxID);
Result<void> RestartSandbox(App& app, std::string accessToken, std::string sandboxID);
Result<json::Raw> GetSandboxPreview(App& app, std::string accessToken, std::string sandboxID);
// An empty workerID interrupts all of the agent's work in the channel.
Result<void> InterruptAgent(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                            std::string channelID, std::string workerID);

void registerAgentBindings(Bindings& b);

}  // namespace zv
