#pragma once
// Workspace bots: the list, create, partial update and delete, a direct question, and the channels a
// bot is added to. Each binding is one authenticated request through the request layer.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

Result<json::Raw> ListWorkspaceBots(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> CreateWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string name,
                                     std::string systemPrompt, std::string description, std::string icon,
                                     std::string visibility, int64_t sandboxSizeMB, std::string llmModel,
                                     std::string llmConnectorID, std::string loopProfile, bool enableThinking);
// autoTTS: "true", "false" or anything else for unchanged; kokoroVoice: "__unset__" for unchanged.
Result<json::Raw> UpdateWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                     std::string name, std::string systemPrompt, std::string description,
                                     std::string icon, std::string visibility, std::string autoTTS,
                                     std::string llmModel, std::string llmConnectorID, std::string kokoroVoice);
Result<void> DeleteWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string botID);
Result<json::Raw> AskWorkspaceBot(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                  std::string message);
Result<json::Raw> ListWorkspaceBotChannels(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID);
Result<json::Raw> AddWorkspaceBotToChannel(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID, std::string channelID);
Result<void> RemoveWorkspaceBotFromChannel(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID, std::string channelID);
void registerWorkspaceBotBindings(Bindings& b);

namespace bots {
// "/workspaces/<w>/bots/workspace-bots/" and, with a bot, "<bot>/" after it.
std::string botsPath(std::string_view workspaceID);
std::string botPath(std::string_view workspaceID, std::string_view botID);
}  // namespace bots

}  // namespace zv
