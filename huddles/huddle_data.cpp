/*
 * Fetches huddle data for the UI's bindings, with one authenticated request through the API
 * request layer per function. The media token reply is parsed into a JSON object, and every other
 * reply's data is passed through as raw JSON text. The token request first builds a per-connection
 * device identifier from the stored identifier and the current time. The four session calls share
 * one helper that escapes the session identifier and appends the part's suffix.
 */
#include "huddles/huddle_data.h"

#include <fmt/format.h>

#include <chrono>

#include "api/request.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/app.h"
#include "host/bindings.h"
#include "identity/credentials.h"

namespace zv {

namespace {

struct TokenRequest {
  std::string roomName;
  std::string displayName;
  std::string deviceId;
  std::string channelId;
};
// channel_id is left out of the body when empty, so a request with no channel carries only the
// other three keys, in this order.
constexpr auto recordFields(std::type_identity<TokenRequest>) {
  return std::make_tuple(json::field("room_name", &TokenRequest::roomName),
                         json::field("display_name", &TokenRequest::displayName),
                         json::field("device_id", &TokenRequest::deviceId),
                         json::field("channel_id", &TokenRequest::channelId, json::omitEmpty));
}

// Wall-clock nanoseconds since the epoch; huddleDeviceId keeps only the low 24 bits, so the suffix
// comes round again every 2^24 ns, about 16.8 ms.
uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Session identifiers are the platform's own; escaping keeps a "/" or "?" in one from reaching another route.
Result<json::Raw> getSessionPart(App& app, const std::string& token, const std::string& sessionId,
                                 std::string_view part) {
  // An empty part asks for the session record itself; session s1 with part "/messages" gives
  // /realtime/huddles/s1/messages.
  auto data = api::get(app, "/realtime/huddles/" + text::pathSegment(sessionId) + std::string(part), token);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

}  // namespace

std::string huddleDeviceId(std::string_view stored, uint64_t ns) {
  // A stored identifier of 12 bytes or fewer is kept whole; "0123456789abcdef-long" with ns
  // 0x1234567890 gives "0123456789ab-567890", and the hex has no leading zeros.
  std::string_view prefix = stored.empty() ? std::string_view("desktop") : stored.substr(0, 12);
  return fmt::format("{}-{:x}", prefix, ns & 0xFFFFFF);
}

Result<json::Value> GetLiveKitToken(App& app, std::string accessToken, std::string roomName, std::string displayName,
                                    std::string channelId) {
  // A failed or missing load becomes the empty string, which huddleDeviceId turns into the
  // "desktop" prefix.
  auto stored = LoadDeviceId(app);
  std::string deviceId = huddleDeviceId(stored ? *stored : std::string(), nowNs());
  // roomName is copied, not moved, because the success log below still names it.
  TokenRequest body{roomName, std::move(displayName), deviceId, std::move(channelId)};
  auto data = api::post(app, "/realtime/livekit/token", api::jsonBody(body), accessToken);
  if (!data) return failWrap("failed to get LiveKit token", data.error());
  auto obj = chat::objectResult(*data);
  if (!obj) return failWrap("failed to parse LiveKit token response", obj.error());
  // Logged only once the reply has parsed as an object, so neither failure path leaves this line.
  app.log("INFO", "LiveKit token fetched for room=" + roomName + " device=" + deviceId);
  return obj;
}

Result<json::Raw> GetChannelHuddles(App& app, std::string accessToken, std::string channelId) {
  app.log("API", "Fetching huddle sessions for channel " + channelId);
  auto data = api::get(app, "/realtime/channels/" + text::pathSegment(channelId) + "/huddles", accessToken);
  if (!data) {
    // The request layer logs its own error line before this one, while the session-part calls add
    // no line of their own.
    app.log("ERROR", "Failed to fetch channel huddles: " + data.error().text());
    return std::unexpected(data.error());
  }
  return chat::rawResult(*data);
}

Result<json::Raw> GetMyHuddles(App& app, std::string accessToken) {
  app.log("API", "Fetching my huddle sessions");
  auto data = api::get(app, "/realtime/huddles/mine", accessToken);
  if (!data) {
    app.log("ERROR", "Failed to fetch my huddles: " + data.error().text());
    return std::unexpected(data.error());
  }
  return chat::rawResult(*data);
}

Result<json::Raw> GetHuddleSessionDetail(App& app, std::string accessToken, std::string sessionId) {
  return getSessionPart(app, accessToken, sessionId, "");
}

Result<json::Raw> GetHuddleMessages(App& app, std::string accessToken, std::string sessionId) {
  return getSessionPart(app, accessToken, sessionId, "/messages");
}

Result<json::Raw> GetHuddleArtifacts(App& app, std::string accessToken, std::string sessionId) {
  return getSessionPart(app, accessToken, sessionId, "/artifacts");
}

Result<json::Raw> GetHuddleEvents(App& app, std::string accessToken, std::string sessionId) {
  return getSessionPart(app, accessToken, sessionId, "/events");
}

void registerHuddleDataBindings(Bindings& b) {
  b.add("GetLiveKitToken", &GetLiveKitToken);
  b.add("GetChannelHuddles", &GetChannelHuddles);
  b.add("GetMyHuddles", &GetMyHuddles);
  b.add("GetHuddleSessionDetail", &GetHuddleSessionDetail);
  b.add("GetHuddleMessages", &GetHuddleMessages);
  b.add("GetHuddleArtifacts", &GetHuddleArtifacts);
  b.add("GetHuddleEvents", &GetHuddleEvents);
}

}  // namespace zv
