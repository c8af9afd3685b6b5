// Speech synthesis and voice cloning. Synthesis may take long, so each call gets a client of its
// own with a two-minute limit instead of the shared 30 s one; an expired token is not renewed.
#include "services/speech.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/http.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace speech {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
// once; for example "é", bytes C3 A9, gives 1.
size_t characterCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Builds one POST from the Synthesis and reads the whole reply into body through the callbacks,
// then picks the result in this order: no status at all is a transport error, any status other
// than 200 is a logged HTTP failure, a failed read after a 200 is the client's error, and only a
// complete 200 reply is returned, base64-encoded.
Result<std::string> synthesize(App& app, std::string_view token, const Synthesis& s,
                               std::chrono::milliseconds timeout) {
  std::string base = app.apiBase();
  // An empty configured base falls back to kDefaultAPIBase.
  if (base.empty()) base = kDefaultAPIBase;
  http::Request req;
  req.method = "POST";
  req.url = base + s.path;
  // The joined URL is parsed before sending, so a malformed base or path fails with the parser's
  // error and no request goes out.
  if (auto url = http::parseUrl(req.url); !url) return std::unexpected(url.error());
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token)}};
  req.body = s.body;
  // The body of a failed reply is kept whole only while it is read; a read failure keeps what came.
  int status = 0;
  std::string body;
  // Each header set restarts the body, so body only holds bytes of the reply whose status was
  // recorded.
  req.onHeaders = [&](int st, const http::Headers&) {
    status = st;
    body.clear();
  };
  req.onData = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  // A client per call carries this call's timeout, which is kSynthesisTimeout unless the caller
  // passes another.
  http::Client client(http::ClientOptions{.timeout = timeout});
  auto resp = client.send(req);
  if (!resp && status == 0) {
    app.log("ERROR", s.transportLog + ": " + resp.error().text());
    return std::unexpected(resp.error());
  }
  // A non-200 status is checked before the read failure, so the log still gets the status and
  // whatever body arrived.
  if (status != 200) {
    app.log("ERROR", fmt::format("{} ({}): {}", s.statusLog, status, body));
    return fail(fmt::format("{}: HTTP {}", s.statusError, status));
  }
  if (!resp) return std::unexpected(resp.error());
  return text::base64Encode(body);
}

}  // namespace speech

Result<std::string> SynthesizeTTS(App& app, std::string accessToken, std::string workspaceID, std::string text,
                                  std::string voice) {
  // Logs the voice and the code-point count, not the text itself.
  app.log("API", fmt::format("TTS synthesize: voice={} text={} chars", voice, speech::characterCount(text)));
  // Aggregate order fills path, body, transportLog, statusLog and statusError; the workspace ID
  // goes through text::pathSegment before it joins the path.
  speech::Synthesis s{"/workspaces/" + text::pathSegment(workspaceID) + "/tts/synthesize",
                      chat::textObject({{"format", "mp3"}, {"text", text}, {"voice", voice}}), "TTS request failed",
                      "TTS failed", "TTS synthesis failed"};
  return speech::synthesize(app, accessToken, s);
}

Result<std::string> SynthesizeVoiceClone(App& app, std::string accessToken, std::string text, std::string language) {
  app.log("API", fmt::format("Voice clone synthesize: lang={} text={} chars", language, speech::characterCount(text)));
  speech::Synthesis s{"/users/me/voice/preview", chat::textObject({{"language", language}, {"text", text}}),
                      "Voice clone request failed", "Voice clone failed", "voice clone synthesis failed"};
  return speech::synthesize(app, accessToken, s);
}

// A GET with no body through api::request; a failure goes to chat::logFailure with this label, and
// otherwise the reply comes back as raw JSON.
Result<json::Raw> GetTTSVoices(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching TTS voices");
  auto data = api::request(app, "GET", "/workspaces/" + text::pathSegment(workspaceID) + "/tts/voices", std::nullopt,
                           accessToken);
  if (!data) return chat::logFailure(app, "TTS voices failed", data.error());
  return chat::rawResult(*data);
}

Result<json::Raw> GetVoiceProfile(App& app, std::string accessToken) {
  app.log("API", "Fetching voice profile");
  auto data = api::request(app, "GET", "/users/me/voice", std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Voice profile fetch failed", data.error());
  return chat::rawResult(*data);
}

// Exposes the four calls under their own names.
void registerSpeechBindings(Bindings& b) {
  b.add("SynthesizeTTS", &SynthesizeTTS);
  b.add("SynthesizeVoiceClone", &SynthesizeVoiceClone);
  b.add("GetTTSVoices", &GetTTSVoices);
  b.add("GetVoiceProfile", &GetVoiceProfile);
}

}  // namespace zv
