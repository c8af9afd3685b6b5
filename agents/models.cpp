// Model catalogues and the workspace's language-model setting: five requests on the request layer.
// The setting's body may carry the workspace's provider key, so nothing of it is logged.
#include "agents/models.h"

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// rest is appended unescaped after the escaped workspace segment, so it must carry its own leading
// slash. "/llm-config" has no trailing slash, while "/bots/models/" does.
std::string workspacePath(std::string_view workspaceID, std::string_view rest) {
  return "/workspaces/" + text::pathSegment(workspaceID) + std::string(rest);
}

// Passes a failed request's error through unchanged, with no log line, and converts a success with
// chat::rawResult.
Result<json::Raw> raw(const Result<std::string>& data) {
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

}  // namespace

Result<json::Raw> GetWorkspaceLLMConfig(App& app, std::string accessToken, std::string workspaceID) {
  return raw(api::request(app, "GET", workspacePath(workspaceID, "/llm-config"), std::nullopt, accessToken));
}

// chat::objectArgument checks the argument first. A checked value of exactly "null" goes out as
// that text; any other is parsed and re-encoded with json::dump. A parse error returns before any
// request is made.
Result<json::Raw> UpdateWorkspaceLLMConfig(App& app, std::string accessToken, std::string workspaceID, json::Raw data) {
  auto checked = chat::objectArgument("UpdateWorkspaceLLMConfig", 2, data);
  if (!checked) return std::unexpected(checked.error());
  api::Body body = *checked;
  if (*checked != "null") {
    auto parsed = json::parse(*checked);
    if (!parsed) return std::unexpected(parsed.error());
    body = json::dump(*parsed);
  }
  return raw(api::request(app, "PUT", workspacePath(workspaceID, "/llm-config"), body, accessToken));
}

Result<json::Raw> GetWorkspaceLLMProviders(App& app, std::string accessToken, std::string workspaceID) {
  return raw(api::request(app, "GET", workspacePath(workspaceID, "/llm-providers"), std::nullopt, accessToken));
}

// Logged like the bindings, unlike the three config and provider calls above.
Result<json::Raw> GetLiteLLMModels(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching available LiteLLM models");
  auto data = api::request(app, "GET", workspacePath(workspaceID, "/bots/models/"), std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fetch LiteLLM models", data.error());
  return chat::rawResult(*data);
}

// The only call here not scoped to a workspace: it uses a fixed path under /connectors.
Result<json::Raw> GetLLMProviderModels(App& app, std::string accessToken) {
  app.log("API", "Fetching LLM provider models (BYOK)");
  auto data = api::request(app, "GET", "/connectors/llm-models/", std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Failed to fetch LLM provider models", data.error());
  return chat::rawResult(*data);
}

// Registers the five bindings under their functions' names.
void registerModelBindings(Bindings& b) {
  b.add("GetWorkspaceLLMConfig", &GetWorkspaceLLMConfig);
  b.add("UpdateWorkspaceLLMConfig", &UpdateWorkspaceLLMConfig);
  b.add("GetWorkspaceLLMProviders", &GetWorkspaceLLMProviders);
  b.add("GetLiteLLMModels", &GetLiteLLMModels);
  b.add("GetLLMProviderModels", &GetLLMProviderModels);
}

}  // namespace zv
