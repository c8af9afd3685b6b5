// Connector bindings: thirteen single requests and the browser authorisation.
#include "connectors/connectors.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"
#include "shell/window_shell.h"

namespace zv {

namespace {

using chat::logFailure;

// Exposes the platform's connector endpoints as bindings. Most are one request through the raw or
// none helpers, which log a failure through chat::logFailure and return either the reply's raw
// data or nothing. Some successful changes also emit a connector event carrying JSON text.
// ConnectConnectorOAuth runs a browser authorisation under app.oauthMu: it opens a local callback
// flow, asks the platform for an authorisation URL with that flow's redirect URI, opens the URL
// and waits for the redirect. While a CurrentFlow lives, the flow is listed in gFlows so
// CancelConnectorOAuth can reach it by taking only gFlowsMu.
std::string seg(std::string_view id) { return text::pathSegment(id); }

// Shared by the personal and workspace API-key saves, which both post {"api_key": ...}.
api::Body keyBody(const std::string& apiKey) { return chat::body(json::Value{{"api_key", apiKey}}); }

// The payload is written out as JSON text with json::dump, and that text becomes the event's data.
void emitTexts(App& app, std::string_view name, json::Value data) { app.emit(name, json::dump(data)); }

// One request with any method and optional body. A failure is logged under the given failure text;
// on success the reply's data comes back as raw JSON.
Result<json::Raw> raw(App& app, std::string_view method, const std::string& path, const api::Body& body,
                      std::string_view token, std::string_view failure) {
  auto data = api::request(app, method, path, body, token);
  if (!data) return logFailure(app, failure, data.error());
  return chat::rawResult(*data);
}

// Like raw but sends no body and discards the reply, so callers learn only success or the logged
// failure.
Result<void> none(App& app, std::string_view method, const std::string& path, std::string_view token,
                  std::string_view failure) {
  auto data = api::request(app, method, path, std::nullopt, token);
  if (!data) return logFailure(app, failure, data.error());
  return {};
}

// The flow that is waiting for a redirect, per App, so that a cancel reaches it without oauthMu
// (which the waiting flow holds).
std::mutex gFlowsMu;
// Holds weak pointers so the map never keeps a flow alive. There is one entry per App address,
// present only while that App's CurrentFlow exists.
std::map<const App*, std::weak_ptr<ConnectorCallbackFlow>> gFlows;

// Lists the flow for the length of one scope: the constructor inserts it and the destructor erases
// it, so every return from connectConnectorOAuth removes the entry. Declared after oauthLock, it
// is destroyed first, so the entry is gone before the next flow for the same App can start.
struct CurrentFlow {
  const App* app;
  CurrentFlow(const App& a, const std::shared_ptr<ConnectorCallbackFlow>& flow) : app(&a) {
    std::lock_guard lock(gFlowsMu);
    gFlows[app] = flow;
  }
  ~CurrentFlow() {
    std::lock_guard lock(gFlowsMu);
    gFlows.erase(app);
  }
};

// The platform's answer to the start of an authorisation.
struct OAuthStart {
  std::string url;
  std::string state;
};
// Tells json::decodeText<OAuthStart> which JSON keys fill which members: "url" fills url and
// "state" fills state.
constexpr auto recordFields(std::type_identity<OAuthStart>) {
  return std::make_tuple(json::field("url", &OAuthStart::url), json::field("state", &OAuthStart::state));
}

}  // namespace

Result<json::Raw> GetConnectors(App& app, std::string accessToken) {
  app.log("API", "Fetching connectors...");
  return raw(app, "GET", "/connectors/", std::nullopt, accessToken, "Failed to fetch connectors");
}

Result<json::Raw> GetMyConnections(App& app, std::string accessToken) {
  app.log("API", "Fetching my connections...");
  return raw(app, "GET", "/connectors/connections/", std::nullopt, accessToken, "Failed to fetch connections");
}

Result<ConnectorCallback> connectConnectorOAuth(App& app, const std::string& accessToken, const std::string& slug,
                                                const ConnectorFlowTimings& timings) {
  // Held to the end of the call, so a second authorisation on the same App waits until this one
  // returns.
  std::lock_guard oauthLock(app.oauthMu);
  app.log("API", fmt::format("Starting OAuth flow for connector {}...", slug));

  // Kept open from here on: the announced port stays ours until the flow ends.
  auto opened = ConnectorCallbackFlow::open();
  if (!opened) return failWrap("failed to find free port", opened.error());
  auto flow = std::move(*opened);
  // From here on, CancelConnectorOAuth can reach this flow, including while the request below is
  // in progress.
  CurrentFlow current(app, flow);

  // The platform receives the local flow's redirect URI, so its redirect arrives at the port
  // opened above.
  auto data = api::request(app, "POST", "/connectors/" + seg(slug) + "/connect",
                           chat::body(json::Value{{"redirect_uri", flow->redirectURI()}}), accessToken);
  if (!data) return logFailure(app, fmt::format("Failed to initiate connector OAuth for {}", slug), data.error());
  auto start = json::decodeText<OAuthStart>(*data);
  if (!start) return failWrap("failed to parse OAuth response", start.error());

  // The listener starts before the browser opens, so an early redirect has somewhere to land;
  // timings.headerTimeout bounds reading a request's headers.
  flow->serve(timings.headerTimeout);
  // A zero wait only checks whether a cancel already arrived, so a cancelled flow never opens the
  // browser.
  if (flow->wait(std::chrono::milliseconds(0)) == ConnectorCallbackFlow::End::Cancelled)
    return fail("connector OAuth cancelled");
  // Uses the shell's opener when app.shellApp is set, otherwise the system one.
  auto shown = app.shellApp ? app.shellApp->openURL(start->url) : openURLWithSystem(start->url);
  if (!shown) return failWrap("failed to open browser", shown.error());

  // Waits up to timings.wait. Only End::Result goes on to read the outcome; a timeout and a cancel
  // give different messages.
  switch (flow->wait(timings.wait)) {
    case ConnectorCallbackFlow::End::TimedOut: return fail("OAuth flow timed out");
    case ConnectorCallbackFlow::End::Cancelled: return fail("connector OAuth cancelled");
    case ConnectorCallbackFlow::End::Result: break;
  }
  std::this_thread::sleep_for(timings.settle);
  // Dereferenced only after End::Result, and the listener is closed once the outcome is copied.
  auto result = *flow->result();
  flow->close();
  // A non-empty error in the redirect's outcome fails the call, and no event is emitted.
  if (!result.error.empty()) return fail("connector OAuth failed: " + result.error);
  app.log("API", fmt::format("Connector {} connected successfully (connection {})", slug, result.connectionID));
  // Only a successful authorisation emits connector:connected, with the slug and the new
  // connection id.
  emitTexts(app, "connector:connected", {{"slug", slug}, {"connection_id", result.connectionID}});
  return result;
}

Result<ConnectorCallback> ConnectConnectorOAuth(App& app, std::string accessToken, std::string slug) {
  // Default-constructed timings; connectConnectorOAuth takes them as a parameter so other
  // durations can be passed.
  return connectConnectorOAuth(app, accessToken, slug, ConnectorFlowTimings{});
}

// Copies the flow out under gFlowsMu and cancels it after the lock is released. If no flow is
// listed or it has already gone, nothing happens and the call still succeeds.
Result<void> CancelConnectorOAuth(App& app) {
  std::shared_ptr<ConnectorCallbackFlow> flow;
  {
    std::lock_guard lock(gFlowsMu);
    if (auto it = gFlows.find(&app); it != gFlows.end()) flow = it->second.lock();
  }
  if (flow) flow->cancel();
  return {};
}

Result<json::Raw> SaveConnectorAPIKey(App& app, std::string accessToken, std::string slug, std::string apiKey) {
  app.log("API", fmt::format("Saving API key for connector {}...", slug));
  auto r = raw(app, "POST", "/connectors/" + seg(slug) + "/connect", keyBody(apiKey), accessToken,
               fmt::format("Failed to save API key for {}", slug));
  // The event carries only the slug, since this reply is not read for a connection id.
  if (r) emitTexts(app, "connector:connected", {{"slug", slug}});
  return r;
}

Result<json::Raw> GrantAgentConnectorAccess(App& app, std::string accessToken, std::string botAppID,
                                            std::string connectionID) {
  app.log("API", fmt::format("Granting connector access to bot {} for connection {}", botAppID, connectionID));
  auto r =
      raw(app, "POST", "/bots/" + seg(botAppID) + "/connectors/",
          chat::body(json::Value{{"connection_id", connectionID}}), accessToken, "Failed to grant connector access");
  // A success here is only logged; no event is emitted.
  if (r) app.log("API", fmt::format("Connector access granted for bot {}", botAppID));
  return r;
}

Result<void> RevokeAgentConnectorAccess(App& app, std::string accessToken, std::string botAppID,
                                        std::string permissionID) {
  app.log("API", fmt::format("Revoking connector access for bot {}, permission {}", botAppID, permissionID));
  auto r = none(app, "DELETE", "/bots/" + seg(botAppID) + "/connectors/" + seg(permissionID), accessToken,
                "Failed to revoke connector access");
  if (r) app.log("API", fmt::format("Connector access revoked for bot {}", botAppID));
  return r;
}

Result<void> DisconnectConnector(App& app, std::string accessToken, std::string connectionID) {
  app.log("API", fmt::format("Disconnecting connection {}...", connectionID));
  auto r = none(app, "DELETE", "/connectors/connections/" + seg(connectionID), accessToken, "Failed to disconnect");
  // The event is emitted only after the delete succeeds and names the removed connection.
  if (r) emitTexts(app, "connector:disconnected", {{"connection_id", connectionID}});
  return r;
}

Result<json::Raw> GetWorkspaceConnectors(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", fmt::format("Fetching workspace connectors for {}...", workspaceID));
  return raw(app, "GET", "/workspaces/" + seg(workspaceID) + "/connectors/", std::nullopt, accessToken,
             "Failed to fetch workspace connectors");
}

Result<json::Raw> SaveWorkspaceConnectorAPIKey(App& app, std::string accessToken, std::string workspaceID,
                                               std::string slug, std::string apiKey) {
  app.log("API", fmt::format("Saving workspace API key for connector {}...", slug));
  auto r = raw(app, "POST", "/workspaces/" + seg(workspaceID) + "/connectors/" + seg(slug) + "/connect",
               keyBody(apiKey), accessToken, fmt::format("Failed to save workspace API key for {}", slug));
  // The event names the workspace as well as the slug, so listeners can tell it from a personal
  // connection.
  if (r) emitTexts(app, "connector:workspace-connected", {{"slug", slug}, {"workspace_id", workspaceID}});
  return r;
}

Result<void> DisconnectWorkspaceConnector(App& app, std::string accessToken, std::string workspaceID,
                                          std::string connectionID) {
  app.log("API", fmt::format("Disconnecting workspace connection {}...", connectionID));
  auto r = none(app, "DELETE", "/workspaces/" + seg(workspaceID) + "/connectors/" + seg(connectionID), accessToken,
                "Failed to disconnect workspace connector");
  if (r)
    emitTexts(app, "connector:workspace-disconnected",
              {{"connection_id", connectionID}, {"workspace_id", workspaceID}});
  return r;
}

Result<json::Raw> GetSSHKey(App& app, std::string accessToken) {
  app.log("API", "Fetching SSH key...");
  return raw(app, "GET", "/connectors/ssh-key/", std::nullopt, accessToken, "Failed to fetch SSH key");
}

Result<json::Raw> RegenerateSSHKey(App& app, std::string accessToken) {
  app.log("API", "Regenerating SSH key...");
  return raw(app, "POST", "/connectors/ssh-key/regenerate", std::nullopt, accessToken, "Failed to regenerate SSH key");
}

Result<json::Raw> GetConnectionStatus(App& app, std::string accessToken, std::string connectionID) {
  app.log("API", fmt::format("Checking connection status {}...", connectionID));
  return raw(app, "GET", "/connectors/connections/" + seg(connectionID) + "/status", std::nullopt, accessToken,
             "Failed to get connection status");
}

// Each binding name is the same as its function's name, and connectConnectorOAuth is left out, so
// callers always get the default timings.
void registerConnectorBindings(Bindings& b) {
  b.add("GetConnectors", &GetConnectors);
  b.add("GetMyConnections", &GetMyConnections);
  b.add("ConnectConnectorOAuth", &ConnectConnectorOAuth);
  b.add("CancelConnectorOAuth", &CancelConnectorOAuth);
  b.add("SaveConnectorAPIKey", &SaveConnectorAPIKey);
  b.add("GrantAgentConnectorAccess", &GrantAgentConnectorAccess);
  b.add("RevokeAgentConnectorAccess", &RevokeAgentConnectorAccess);
  b.add("DisconnectConnector", &DisconnectConnector);
  b.add("GetWorkspaceConnectors", &GetWorkspaceConnectors);
  b.add("SaveWorkspaceConnectorAPIKey", &SaveWorkspaceConnectorAPIKey);
  b.add("DisconnectWorkspaceConnector", &DisconnectWorkspaceConnector);
  b.add("GetSSHKey", &GetSSHKey);
  b.add("RegenerateSSHKey", &RegenerateSSHKey);
  b.add("GetConnectionStatus", &GetConnectionStatus);
}

}  // namespace zv
