// Devices and encrypted direct messages. All cryptography happens in the UI: the host relays
// devices, wrapped session keys and (possibly encrypted) DM messages without looking into them.
#include <fmt/format.h>

#include <map>

#include "api/request.h"
#include "chat/bindings.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

using chat::logFailure;

Result<json::Raw> RegisterDevice(App& app, std::string accessToken, std::string deviceName, std::string deviceType,
                                 std::string publicKey) {
  app.log("API", "Registering device: " + deviceName + " (" + deviceType + ")");
  json::Value body = {{"device_name", deviceName}, {"device_type", deviceType}, {"public_key", publicKey}};
  auto data = api::post(app, "/encryption/devices", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to register device", data.error());
  auto raw = chat::rawResult(*data);
  if (!raw) return raw;
  app.log("API", "Device registered successfully");
  return raw;
}

Result<chat::RawList> GetMyDevices(App& app, std::string accessToken) {
  auto data = api::get(app, "/encryption/devices", accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::rawListResult(*data);
}

Result<void> RevokeDevice(App& app, std::string accessToken, std::string deviceID) {
  app.log("API", "Revoking device: " + deviceID);
  auto data = api::del(app, "/encryption/devices/" + text::pathSegment(deviceID), accessToken);
  if (!data) return std::unexpected(data.error());
  return {};
}

Result<chat::RawList> GetUserDevices(App& app, std::string accessToken, std::string userID) {
  auto data = api::get(app, "/encryption/devices/user/" + text::pathSegment(userID), accessToken);
  if (!data) return std::unexpected(data.error());
  return chat::rawListResult(*data);
}

Result<json::Raw> GetDMSessionKey(App& app, std::string accessToken, std::string dmID, std::string deviceID) {
  auto data = api::requestWithHeaders(app, "GET", "/encryption/dms/" + text::pathSegment(dmID) + "/session-key",
                                      std::nullopt, accessToken, {{"X-Device-ID", deviceID}});
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

Result<void> StoreDMSessionKeys(App& app, std::string accessToken, std::string dmID, std::string deviceID,
                                json::Raw keys, int64_t keyVersion) {
  // Each envelope is an object of text members, relayed with whatever members the UI gave it.
  using Envelopes = std::optional<std::vector<std::map<std::string, std::string>>>;
  auto envelopes = json::decodeText<Envelopes>(keys.empty() ? "null" : keys.bytes);
  if (!envelopes)
    return fail("StoreDMSessionKeys: argument 4: expected array of key envelopes (" + envelopes.error().text() + ")");
  json::Value body = json::Value::object();
  body["keys"] = *envelopes ? json::Value(**envelopes) : json::Value(nullptr);
  body["key_version"] = keyVersion;
  app.log("API", fmt::format("Storing {} session key(s) for DM {} (v{})", chat::countOf(*envelopes), dmID, keyVersion));
  auto data = api::requestWithHeaders(app, "POST", "/encryption/dms/" + text::pathSegment(dmID) + "/session-key",
                                      chat::body(body), accessToken, {{"X-Device-ID", deviceID}});
  if (!data) return std::unexpected(data.error());
  return {};
}

Result<Message> SendEncryptedDMMessage(App& app, std::string accessToken, std::string dmID, std::string content,
                                       bool encrypted, int64_t keyVersion, std::string parentID,
                                       std::string metadataJSON) {
  json::Value body = {{"content", content}, {"encrypted", encrypted}, {"key_version", keyVersion}};
  if (!parentID.empty()) body["parent_id"] = parentID;
  chat::mergeMetadata(body, metadataJSON);
  app.log("API", "Sending DM message to " + dmID + " (encrypted=" + (encrypted ? "true" : "false") + ")");
  auto data = api::post(app, "/dms/" + text::pathSegment(dmID) + "/messages", chat::body(body), accessToken);
  if (!data) return logFailure(app, "Failed to send DM message", data.error());
  auto msg = chat::recordResult<Message>(*data);
  if (!msg) return logFailure(app, "Failed to parse DM message response", msg.error());
  return msg;
}

void registerDeviceBindings(Bindings& b) {
  b.add("RegisterDevice", &RegisterDevice);
  b.add("GetMyDevices", &GetMyDevices);
  b.add("RevokeDevice", &RevokeDevice);
  b.add("GetUserDevices", &GetUserDevices);
  b.add("GetDMSessionKey", &GetDMSessionKey);
  b.add("StoreDMSessionKeys", &StoreDMSessionKeys);
  b.add("SendEncryptedDMMessage", &SendEncryptedDMMessage);
}

}  // namespace zv
