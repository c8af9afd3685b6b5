#pragma once
// Speech synthesis with the workspace's speech service or the user's cloned voice, and the two
// catalogue reads. The syntheses are requests of their own with a two-minute client each.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// Both answer the reply's audio as standard base64.
Result<std::string> SynthesizeTTS(App& app, std::string accessToken, std::string workspaceID, std::string text,
                                  std::string voice);
Result<std::string> SynthesizeVoiceClone(App& app, std::string accessToken, std::string text, std::string language);
Result<json::Raw> GetTTSVoices(App& app, std::string accessToken, std::string workspaceID);
Result<json::Raw> GetVoiceProfile(App& app, std::string accessToken);
void registerSpeechBindings(Bindings& b);

namespace speech {

inline constexpr std::chrono::milliseconds kSynthesisTimeout{120000};

// What differs between the two syntheses.
struct Synthesis {
  std::string path;  // under the API base
  std::string body;  // JSON
  std::string transportLog, statusLog, statusError;
};

// Sends the synthesis and answers the audio as base64; the time-out is a parameter for the tests.
Result<std::string> synthesize(App& app, std::string_view token, const Synthesis& s,
                               std::chrono::milliseconds timeout = kSynthesisTimeout);

// The number of UTF-8 code points.
size_t characterCount(std::string_view text);

}  // namespace speech

}  // namespace zv
