// Speech bindings against a loopback platform: the synthesis requests' exact bodies and headers,
// base64 of the exact reply bytes, status and transport failures with their log lines, the
// two-minute client, and the two catalogue reads through the request layer.
#include "services/speech.h"

#include "api/testing/api_fixture.h"
#include "core/text.h"

using namespace zv;
using zv::test::Case;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

namespace {

// The tests below use the fixture's app, server, call, logLines and logged members; call takes a
// binding name and a JSON array of arguments and returns the binding's string result.
struct SpeechFixture : zv::test::ApiFixture, ::testing::Test {};

using CatalogueFixture = zv::test::BindingFixture;

// Every byte value, so that base64 of the exact bytes is what comes back.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += char(i);
  // The explicit length 6 is needed because the literal holds NUL bytes, which a plain C-string
  // construction would stop at; the result is 256 + 6 = 262 bytes.
  return s + std::string("ID3\x04\0\0", 6);
}

}  // namespace

// Each row drives one binding through the loopback server: its JSON arguments, the path under
// /api/v1, the canned reply, the exact request body expected, the returned string and the log
// lines. Text lengths are logged in characters, not bytes: "Grüße, 世界" is 9 and "Привет \"ты\"" is
// 11. A non-200 status, even 201, yields "ERROR: ... HTTP n" while the reply body appears only in
// the log.
TEST_F(SpeechFixture, SynthesisRequestsAndResults) {
  struct Row {
    std::string label, binding, args, path;
    Reply reply;
    std::string body, want;
    std::vector<std::string> logs;
  } rows[] = {
      {"tts audio",
       "SynthesizeTTS",
       R"(["tok","w1","Grüße, 世界","af_heart"])",
       "/workspaces/w1/tts/synthesize",
       Reply{200, allBytes(), "audio/mpeg"},
       R"({"format":"mp3","text":"Grüße, 世界","voice":"af_heart"})",
       json::dump(text::base64Encode(allBytes())),
       {"API TTS synthesize: voice=af_heart text=9 chars"}},
      {"tts empty voice, empty body",
       "SynthesizeTTS",
       R"(["tok","w1","hi",""])",
       "/workspaces/w1/tts/synthesize",
       Reply{200, "", "audio/mpeg"},
       R"({"format":"mp3","text":"hi","voice":""})",
       R"("")",
       {"API TTS synthesize: voice= text=2 chars"}},
      {"tts 500 keeps the body out of the error",
       "SynthesizeTTS",
       R"(["tok","w1","hi","v"])",
       "/workspaces/w1/tts/synthesize",
       Reply{500, R"({"error":"engine down"})"},
       R"({"format":"mp3","text":"hi","voice":"v"})",
       "ERROR: TTS synthesis failed: HTTP 500",
       {"API TTS synthesize: voice=v text=2 chars", R"(ERROR TTS failed (500): {"error":"engine down"})"}},
      {"tts 401 is not renewed",
       "SynthesizeTTS",
       R"(["tok","w1","hi","v"])",
       "/workspaces/w1/tts/synthesize",
       Reply{401, "expired"},
       R"({"format":"mp3","text":"hi","voice":"v"})",
       "ERROR: TTS synthesis failed: HTTP 401",
       {"API TTS synthesize: voice=v text=2 chars", "ERROR TTS failed (401): expired"}},
      {"clone audio",
       "SynthesizeVoiceClone",
       R"(["tok","Привет \"ты\"","ru"])",
       "/users/me/voice/preview",
       Reply{200, allBytes(), "audio/wav"},
       R"({"language":"ru","text":"Привет \"ты\""})",
       json::dump(text::base64Encode(allBytes())),
       {"API Voice clone synthesize: lang=ru text=11 chars"}},
      {"clone 201 is a failure",
       "SynthesizeVoiceClone",
       R"(["tok","x","en"])",
       "/users/me/voice/preview",
       Reply{201, "made"},
       R"({"language":"en","text":"x"})",
       "ERROR: voice clone synthesis failed: HTTP 201",
       {"API Voice clone synthesize: lang=en text=1 chars", "ERROR Voice clone failed (201): made"}},
  };
  // Logs and recorded requests are cleared per row so each row's assertions see only its own
  // traffic.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    app->clearLogs();
    server.clearRequests();
    server.on("POST", "/api/v1" + row.path, row.reply);
    EXPECT_EQ(call(row.binding, row.args), row.want);
    auto reqs = server.requests();
    // Exactly one request proves that no retry happens, which is how the 401 row shows that the
    // token is not renewed.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/v1" + row.path);
    EXPECT_EQ(reqs[0].body, row.body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    // The token is the first argument of either binding.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(logLines(), row.logs);
  }
}

TEST_F(SpeechFixture, EmptyTokenStillSendsTheHeader) {
  server.on("POST", "/api/v1/users/me/voice/preview", Reply{200, "x", "audio/wav"});
  // "eA==" is base64 of the one-byte reply "x", so an empty token still gets a successful call.
  EXPECT_EQ(call("SynthesizeVoiceClone", R"(["","x","en"])"), R"("eA==")");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer");  // the trailing space is trimmed on arrival
}

// The synthesis timeout must exceed the shared client's own timeout. Here a reply delayed by 1500
// ms is fetched first with a 300 ms limit, which must fail well before the reply would arrive, and
// then with a 5000 ms limit, which must succeed.
TEST_F(SpeechFixture, TimeOutIsTheSynthesisClientsOwn) {
  EXPECT_EQ(speech::kSynthesisTimeout, std::chrono::seconds(120));
  EXPECT_GT(speech::kSynthesisTimeout, app->client.options().timeout);
  server.on("POST", "/api/v1/workspaces/w1/tts/synthesize",
            Reply{200, "late", "audio/mpeg", {}, std::chrono::milliseconds(1500)});
  // The three labels are used, in order, as the transport-failure log prefix, the status-failure
  // log prefix and the prefix of the returned error, matching "TTS request failed", "TTS failed
  // (500)" and "TTS synthesis failed: HTTP 500" above.
  speech::Synthesis s{"/workspaces/w1/tts/synthesize", "{}", "TTS request failed", "TTS failed",
                      "TTS synthesis failed"};
  auto started = std::chrono::steady_clock::now();
  auto r = speech::synthesize(*app, "tok", s, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  ASSERT_FALSE(r);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // A transport failure logs exactly one line, and that line carries the same text as the returned
  // error.
  EXPECT_EQ(lines[0], "ERROR TTS request failed: " + r.error().text());
  // A reply slower than the shared client's limit would allow still arrives within the synthesis limit.
  EXPECT_EQ(speech::synthesize(*app, "tok", s, std::chrono::milliseconds(5000)), text::base64Encode("late"));
}

TEST_F(SpeechFixture, TransportFailureLogsAndReturnsTheError) {
  // Nothing listens on port 1 of the loopback address, so the connection itself fails.
  app->setApiBase("http://127.0.0.1:1/api/v1");
  std::string out = call("SynthesizeVoiceClone", R"(["tok","x","en"])");
  ASSERT_TRUE(out.starts_with("ERROR: ")) << out;
  // substr(7) drops the "ERROR: " prefix, so the logged text must equal the returned error text.
  EXPECT_TRUE(logged("ERROR Voice clone request failed: " + out.substr(7)));
  // An unparseable base must also come back as an error string rather than throwing.
  app->setApiBase("::bad::");
  EXPECT_TRUE(call("SynthesizeTTS", R"(["tok","w","x","v"])").starts_with("ERROR: "));
}

// A successful envelope returns its payload JSON unchanged. An API error returns "ERROR: " plus
// its message and logs three lines: the fetch, the code with its message, and the binding's own
// failure line.
TEST_F(CatalogueFixture, VoicesAndProfile) {
  run(std::vector<Case>{
      {"voices",
       "GetTTSVoices",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/tts/voices",
       envelope(R"({"voices":["af_heart","am_adam"]})"),
       "/workspaces/w1/tts/voices",
       "",
       R"({"voices":["af_heart","am_adam"]})",
       {"API Fetching TTS voices"}},
      {"voices fail",
       "GetTTSVoices",
       R"(["tok","w1"])",
       "GET",
       "/workspaces/w1/tts/voices",
       apiError(404, "NOT_FOUND", "no tts connector"),
       "/workspaces/w1/tts/voices",
       "",
       "ERROR: no tts connector",
       {"API Fetching TTS voices", "ERROR API error: [NOT_FOUND] no tts connector",
        "ERROR TTS voices failed: no tts connector"}},
      {"profile",
       "GetVoiceProfile",
       R"(["tok"])",
       "GET",
       "/users/me/voice",
       envelope(R"({"has_voice_clip":true})"),
       "/users/me/voice",
       "",
       R"({"has_voice_clip":true})",
       {"API Fetching voice profile"}},
      {"profile fails",
       "GetVoiceProfile",
       R"(["tok"])",
       "GET",
       "/users/me/voice",
       apiError(500, "INTERNAL", "boom"),
       "/users/me/voice",
       "",
       "ERROR: boom",
       {"API Fetching voice profile", "ERROR API error: [INTERNAL] boom", "ERROR Voice profile fetch failed: boom"}},
  });
}

TEST_F(CatalogueFixture, EmptyBaseFailsInTheRequestLayer) {
  app->setApiBase("");
  // An empty base must fail before anything is sent, which the empty request list confirms.
  EXPECT_TRUE(call("GetTTSVoices", R"(["tok","w1"])").starts_with("ERROR: "));
  EXPECT_TRUE(server.requests().empty());
}
