#pragma once
// Connectors: outside services linked for the user or a workspace by API key or by an authorisation
// in the browser, agents' access to connections, and the user's SSH key. The platform keeps every
// credential; an API key travels only in a request body and is never logged or emitted.
#include <chrono>
#include <string>

#include "connectors/oauth_flow.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

struct ConnectorFlowTimings {
  std::chrono::milliseconds wait{std::chrono::seconds(300)};  // for the browser's redirect
  std::chrono::milliseconds settle{std::chrono::seconds(1)};  // after it, so the page is delivered
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
};

Result<json::Raw> GetConnectors(App& app, std::string accessToken);
Result<json::Raw> GetMyConnections(App& app, std::string accessToken);
// Starts the platform's authorisation with a loopback redirect, opens its page in the browser and
// waits for the redirect. Holds oauthMu throughout.
Result<ConnectorCallback> ConnectConnectorOAuth(App& app, std::string accessToken, std::string slug);
// Ends a waiting ConnectConnectorOAuth, which then fails with "connector OAuth cancelled".
Result<void> CancelConnectorOAuth(App& app);
Result<json::Raw> SaveConnectorAPIKey(App& app, std::string accessToken, std::string slug, std::string apiKey);
Result<json::Raw> GrantAgentConnectorAccess(App& app, std::string accessToken, std::string botAppID,
                                            std::string connectionID);
Result<void> RevokeAgentConnectorAccess(App& app, std::string accessToken, std::string botAppID,
                                        std::string permissionID);
Result<void> DisconnectConnector(App& app, std::string accessToken, std::string connectionID);
Result<json::Raw> GetWorkspaceConnectors(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> SaveWorkspaceConnectorAPIKey(App& app, std::string accessToken, std::string workspaceID,
                                               std::string slug, std::string apiKey);
Result<void> DisconnectWorkspaceConnector(App& app, std::string accessToken, std::string workspaceID,
                                          std::string connectionID);
Result<json::Raw> GetSSHKey(App& app, std::string accessToken);
Result<json::Raw> RegenerateSSHKey(App& app, std::string accessToken);
Result<json::Raw> GetConnectionStatus(App& app, std::string accessToken, std::string connectionID);

// ConnectConnectorOAuth with other timings.
Result<ConnectorCallback> connectConnectorOAuth(App& app, const std::string& accessToken, const std::string& slug,
                                                const ConnectorFlowTimings& timings);

void registerConnectorBindings(Bindings& b);

}  // namespace zv
