#pragma once
// Model catalogues (the platform's gateway, the providers of the user's own keys) and the
// workspace's language-model setting.
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

Result<json::Raw> GetWorkspaceLLMConfig(App& app, std::string accessToken, std::string workspaceID);
// data: a JSON object (or null) sent as the body with its keys in ascending order.
Result<json::Raw> UpdateWorkspaceLLMConfig(App& app, std::string accessToken, std::string workspaceID, json::Raw data);
Result<json::Raw> GetWorkspaceLLMProviders(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> GetLiteLLMModels(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> GetLLMProviderModels(App& app, std::string accessToken);
void registerModelBindings(Bindings& b);

}  // namespace zv
