#pragma once
// Huddle data and media tokens: the token that opens a huddle's media room, the huddle sessions of a
// channel and of the user, and one session's record, chat lines, artifacts and event log. Each is one
// request through the API request layer; the platform's records are handed through as they come.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace zv {

class App;
class Bindings;

// The per-connection device identifier: the stored one cut to 12 bytes ("desktop" when none), "-", and
// the low 24 bits of the time in nanoseconds in lower-case hex, so two connections from one computer differ.
std::string huddleDeviceId(std::string_view storedDeviceId, uint64_t nowNs);

// The reply's data as a JSON object (the UI reads "token" and "url").
Result<json::Value> GetLiveKitToken(App& app, std::string accessToken, std::string roomName, std::string displayName,
                                    std::string channelId);
Result<json::Raw> GetChannelHuddles(App& app, std::string accessToken, std::string channelId);
Result<json::Raw> GetMyHuddles(App& app, std::string accessToken);
Result<json::Raw> GetHuddleSessionDetail(App& app, std::string accessToken, std::string sessionId);
Result<json::Raw> GetHuddleMessages(App& app, std::string accessToken, std::string sessionId);
Result<json::Raw> GetHuddleArtifacts(App& app, std::string accessToken, std::string sessionId);
Result<json::Raw> GetHuddleEvents(App& app, std::string accessToken, std::string sessionId);

void registerHuddleDataBindings(Bindings& b);

}  // namespace zv
