// Bot avatars and voices against a loopback server that keeps every body as it arrived: the two
// multipart uploads (dialog and content sources, limit, part order and types, log lines), the
// request-layer rows, and the four self-built requests (status 200 only, texts, base64 audio).
#include "agents/bot_media.h"

#include "api/testing/upload_fixture.h"
#include "core/text.h"

using namespace zv;
using zv::test::boundaryOf;
using zv::testing::CannedReply;

namespace {

// Every per-bot request in these tests is expected to reach this target for workspace w1 and bot
// b1, with the fixture's API base in front.
const std::string kBot = "/api/v1/workspaces/w1/bots/workspace-bots/b1/";

using MediaFixture = test::UploadFixture;

}  // namespace

TEST_F(MediaFixture, AvatarFromTheDialogUpToTheLimit) {
  // The PNG signature plus filler makes exactly 20971520 bytes, the largest size the limit lets
  // through.
  const std::string content = "\x89PNG\r\n\x1a\n" + std::string(20971520 - 8, 'p');
  shell.queueDialogAnswer(writeFile("face.png", content));
  server.reply({200, R"({"success":true,"data":{"avatar_url":"/a.png"}})"});
  // The reply's envelope is removed, so only its data object comes back.
  EXPECT_EQ(call("UploadWorkspaceBotAvatar", R"(["tok","w1","b1"])"), R"({"avatar_url":"/a.png"})");
  auto r = only();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, kBot + "avatar/");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  std::string b = boundaryOf(r);
  // Only the boundary's length is fixed by the test; its text is read back from the request.
  ASSERT_EQ(b.size(), 60u);
  // The part is sent as application/octet-stream even though the content starts with the PNG
  // signature, so this path does not sniff the content.
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"face.png\"\r\n" +
                        "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n");
  auto d = shell.dialogs();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].title, "Select Bot Avatar");
  ASSERT_EQ(d[0].filters.size(), 1u);
  EXPECT_EQ(d[0].filters[0].pattern, "*.jpg;*.jpeg;*.png;*.gif;*.webp");
  // The request line gives the file's size, 20971520 bytes, not the size of the multipart body.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "API Starting bot avatar upload for bot b1", "HTTP → PUT .../b1/avatar/ (20971520 bytes)",
                            "HTTP ← PUT bot avatar [200] <t>", "API Bot avatar uploaded successfully"}));
}

TEST_F(MediaFixture, AvatarCancelledTooLargeOrRefused) {
  // A cancelled dialog yields "null" and only the start line, with no request sent.
  shell.queueDialogAnswer(std::nullopt);
  EXPECT_EQ(call("UploadWorkspaceBotAvatar", R"(["tok","w1","b1"])"), "null");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"API Starting bot avatar upload for bot b1"}));

  // One byte over the limit is refused before any request reaches the server.
  shell.queueDialogAnswer(writeFile("big.png", std::string(20971521, 'x')));
  EXPECT_EQ(call("UploadWorkspaceBotAvatar", R"(["tok","w1","b1"])"), "ERROR: file size exceeds 20 MB limit");
  EXPECT_TRUE(server.requests().empty());

  app->clearLogs();
  // A 401 comes back as an upload failure carrying the status and the reply body.
  server.reply({401, R"({"error":"expired"})"});
  shell.queueDialogAnswer(writeFile("a.png", "png"));
  EXPECT_EQ(call("UploadWorkspaceBotAvatar", R"(["tok","w1","b1"])"),
            R"(ERROR: upload failed with status 401: {"error":"expired"})");
  EXPECT_EQ(server.requests().size(), 1u);  // no renewal and no second try
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"API Starting bot avatar upload for bot b1",
                                      "HTTP → PUT .../b1/avatar/ (3 bytes)", "HTTP ← PUT bot avatar [401] <t>"}));
}

TEST_F(MediaFixture, VoiceClipPartFirstThenFields) {
  struct Row {
    std::string name, content, type;
  } rows[] = {
      {"clip.webm", "\x1A\x45\xDF\xA3....", "audio/webm"},
      {"clip.wav", "anything", "audio/wav"},
      {"clip.mp3", "x", "audio/mpeg"},
      {"clip.ogg", "x", "audio/ogg"},
      {"CLIP.WAV", std::string("RIFF\x24\0\0\0WAVEfmt ", 16),
       "audio/wave"},  // the endings are matched case-sensitively
      {"clip", "ID3\x04rest", "audio/mpeg"},
      {"clip", std::string("\0\1\2\3", 4), "application/octet-stream"},
      {R"(my "best" \take.m4a)", "plain words", "text/plain; charset=utf-8"},
  };
  // The reply is queued before the loop. The loop only calls voiceClipContentType, so the upload
  // below is the first request to use the reply.
  server.reply({200, R"({"success":true,"data":{"has_voice_clip":true}})"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // "CLIP.WAV" falls through to sniffing because endings are case-sensitive. The .m4a name has
    // no known ending, so its plain-text content decides its type.
    EXPECT_EQ(bots::voiceClipContentType(row.name, row.content), row.type);
  }
  // rows[7] is the name with quotes and a backslash, which the multipart header must escape.
  const auto& row = rows[7];
  // Arguments follow the binding's parameters after App: token, workspace, bot, the base64 clip,
  // the name, duration 2 and an empty language.
  json::Value args = json::Value::array({"tok", "w1", "b1", text::base64Encode(row.content), row.name, 2, ""});
  EXPECT_EQ(call("UploadWorkspaceBotVoice", json::dump(args)), R"({"has_voice_clip":true})");
  auto r = only();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, kBot + "voice/");
  std::string b = boundaryOf(r);
  // The clip part comes first, with its quotes and backslash escaped by backslashes. Duration
  // follows as "2.00", then an empty language field.
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"voice_clip\"; filename=" +
                        R"("my \"best\" \\take.m4a")" +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain words" + "\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"duration\"\r\n\r\n2.00" + "\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + "\r\n--" + b + "--\r\n");
  // The 11 bytes are the length of "plain words", the decoded clip, not the length of the whole
  // form.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"API Uploading voice clip for bot b1", "HTTP → PUT .../b1/voice/ (11 bytes)",
                                      "HTTP ← PUT bot voice [200] <t>", "API Bot voice clip uploaded successfully"}));
}

TEST_F(MediaFixture, VoiceClipDurationBadBase64AndRefusal) {
  server.reply({200, R"({"ok":1})"});
  // The duration 3.14159 must arrive rounded to two decimals.
  EXPECT_EQ(call("UploadWorkspaceBotVoice", R"(["tok","w1","b1","UklGRg==","v.wav",3.14159,"de"])"), R"({"ok":1})");
  EXPECT_NE(only().body.find("name=\"duration\"\r\n\r\n3.14\r\n"), std::string::npos);

  app->clearLogs();
  // Invalid base64 fails before sending: the request count stays at one and only the start line is
  // logged.
  EXPECT_TRUE(call("UploadWorkspaceBotVoice", R"(["tok","w1","b1","not base64!","v.wav",1,"de"])")
                  .starts_with("ERROR: failed to decode base64: "));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"API Uploading voice clip for bot b1"}));

  // A 413 is reported with its status and body, like the avatar's 401.
  server.reply({413, "too big"});
  EXPECT_EQ(call("UploadWorkspaceBotVoice", R"(["tok","w1","b1","UklGRg==","v.wav",1,"de"])"),
            "ERROR: upload failed with status 413: too big");
}

// Four bindings that go through the request layer. Each sends one request, writes only its own API
// line, and on a 403 envelope returns that envelope's error message.
TEST_F(MediaFixture, RequestLayerRows) {
  struct Row {
    std::string binding, args, method, target, body, log;
  } rows[] = {
      {"RandomWorkspaceBotAvatar", R"(["tok","w1","b1"])", "POST", "avatar/", "",
       "API Generating random avatar for bot b1"},
      {"GenerateWorkspaceBotAvatar", R"(["tok","w1","b1","a red fox"])", "PATCH", "avatar/",
       R"({"prompt":"a red fox"})", "API Generating AI avatar for bot b1 with prompt: a red fox"},
      {"DeleteWorkspaceBotAvatar", R"(["tok","w1","b1"])", "DELETE", "avatar/", "", "API Deleting avatar for bot b1"},
      {"DeleteWorkspaceBotVoice", R"(["tok","w1","b1"])", "DELETE", "voice/", "", "API Deleting voice clip for bot b1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.binding);
    // The same envelope serves every row, since only its data member reaches the caller.
    server.reply({200, R"({"success":true,"data":{"avatar_url":"/x.svg"}})"});
    app->clearLogs();
    size_t before = server.requests().size();
    EXPECT_EQ(call(row.binding, row.args), R"({"avatar_url":"/x.svg"})");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, row.method);
    EXPECT_EQ(reqs.back().target, kBot + row.target);
    EXPECT_EQ(reqs.back().body, row.body);
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), row.log);
    // Exactly one API line is expected, because these bindings write no success line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("API "); }), 1);

    server.reply({403, R"({"success":false,"error":{"code":"FORBIDDEN","message":"Only admins"}})"});
    // The message comes from the error object inside the envelope, not from the status.
    EXPECT_EQ(call(row.binding, row.args), "ERROR: Only admins");
  }
}

TEST_F(MediaFixture, SelfBuiltRequests) {
  // A 12-byte RIFF header with embedded zeros, plus two high bytes, so the base64 result has to
  // carry binary audio intact.
  const std::string audio = std::string("RIFF\0\0\0\0WAVE", 12) + "\xff\xfe";
  struct Row {
    std::string label, binding, args;
    CannedReply reply;
    std::string method, target, body, want, log;
  } rows[] = {
      {"voice info keeps the envelope",
       "GetWorkspaceBotVoice",
       R"(["tok","w1","b1"])",
       {200, R"({"success":true,"data":{"has_voice":true}})"},
       "GET",
       kBot + "voice/",
       "",
       json::dump(R"({"success":true,"data":{"has_voice":true}})"),
       "API Getting voice info for bot b1"},
      {"voice info 404",
       "GetWorkspaceBotVoice",
       R"(["tok","w1","b1"])",
       {404, "no voice"},
       "GET",
       kBot + "voice/",
       "",
       "ERROR: get bot voice failed: HTTP 404: no voice",
       "API Getting voice info for bot b1"},
      {"preview as base64",
       "PreviewWorkspaceBotVoice",
       R"(["tok","w1","b1","Grüß dich","de"])",
       {200, audio, "audio/wav"},
       "POST",
       kBot + "voice/preview/",
       R"({"language":"de","text":"Grüß dich"})",
       json::dump(text::base64Encode(audio)),
       "API Bot voice preview: bot=b1 lang=de text=9 chars"},
      {"preview empty",
       "PreviewWorkspaceBotVoice",
       R"(["","w1","b1","","en"])",
       {200, ""},
       "POST",
       kBot + "voice/preview/",
       R"({"language":"en","text":""})",
       R"("")",
       "API Bot voice preview: bot=b1 lang=en text=0 chars"},
      {"preview 500",
       "PreviewWorkspaceBotVoice",
       R"(["tok","w1","b1","hi","en"])",
       {500, R"({"error":"tts"})"},
       "POST",
       kBot + "voice/preview/",
       R"({"language":"en","text":"hi"})",
       R"(ERROR: voice preview failed: HTTP 500: {"error":"tts"})",
       "API Bot voice preview: bot=b1 lang=en text=2 chars"},
      {"presets",
       "ListVoicePresets",
       R"(["tok","w1"])",
       {200, R"({"presets":[{"id":"p1"}]})"},
       "GET",
       "/api/v1/workspaces/w1/bots/workspace-bots/voice-presets/",
       "",
       json::dump(R"({"presets":[{"id":"p1"}]})"),
       "API Listing voice presets"},
      {"presets 401 is not renewed",
       "ListVoicePresets",
       R"(["tok","w1"])",
       {401, "expired"},
       "GET",
       "/api/v1/workspaces/w1/bots/workspace-bots/voice-presets/",
       "",
       "ERROR: list voice presets failed: HTTP 401: expired",
       "API Listing voice presets"},
      {"apply",
       "ApplyVoicePreset",
       R"(["tok","w1","b1","p1"])",
       {200, R"({"ok":true})"},
       "POST",
       kBot + "voice/preset/",
       R"({"preset_id":"p1"})",
       json::dump(R"({"ok":true})"),
       "API Applying voice preset 'p1' to bot b1"},
      {"apply 201 is a failure",
       "ApplyVoicePreset",
       R"(["tok","w1","b1","p1"])",
       {201, "made"},
       "POST",
       kBot + "voice/preset/",
       R"({"preset_id":"p1"})",
       "ERROR: apply voice preset failed: HTTP 201: made",
       "API Applying voice preset 'p1' to bot b1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    server.reply(row.reply);
    app->clearLogs();
    size_t before = server.requests().size();
    // GetWorkspaceBotVoice and the preset bindings return the whole body, envelope included, as
    // one JSON string. The preview returns base64, and "Grüß dich" is logged as 9 chars.
    EXPECT_EQ(call(row.binding, row.args), row.want);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.target, row.target);
    EXPECT_EQ(r.body, row.body);
    EXPECT_TRUE(r.hasHeader("Authorization"));
    // The header is checked against each row's first argument, so the "preview empty" row expects
    // "Bearer " with nothing after it.
    EXPECT_EQ(r.header("Authorization"), "Bearer " + json::parse(row.args)->at(0).get<std::string>());
    // Only POST requests carry a Content-Type; the GET requests have none.
    EXPECT_EQ(r.header("Content-Type"), row.method == "POST" ? "application/json" : "");
    // Exactly one log line per call, because self-built requests write no HTTP or success lines.
    EXPECT_EQ(logLines(), std::vector<std::string>{row.log});
  }
}

TEST_F(MediaFixture, SelfBuiltTransportFailureAndBadBase) {
  // Pointing the base at a closed loopback port makes each request fail before any answer, so each
  // error starts with that binding's transport prefix.
  app->setApiBase("http://127.0.0.1:" + std::to_string(zv::testing::closedLoopbackPort()) + "/api/v1");
  EXPECT_TRUE(call("ListVoicePresets", R"(["tok","w1"])").starts_with("ERROR: list voice presets failed: "));
  EXPECT_TRUE(call("GetWorkspaceBotVoice", R"(["tok","w1","b1"])").starts_with("ERROR: get bot voice failed: "));
  // The preview's transport prefix differs from its status prefix, "voice preview failed".
  EXPECT_TRUE(call("PreviewWorkspaceBotVoice", R"(["tok","w1","b1","x","en"])")
                  .starts_with("ERROR: voice preview request failed: "));
  EXPECT_TRUE(call("ApplyVoicePreset", R"(["tok","w1","b1","p"])").starts_with("ERROR: apply voice preset failed: "));
  // An unparsable base fails in http::parseUrl, whose error is returned without the binding's
  // prefix.
  app->setApiBase("not a url");
  std::string out = call("ListVoicePresets", R"(["tok","w1"])");
  EXPECT_TRUE(out.starts_with("ERROR: ")) << out;
  EXPECT_FALSE(out.starts_with("ERROR: list voice presets failed")) << out;
}

TEST(BotMediaSniff, UnknownTypes) {
  struct Row {
    std::string content, type;
  } rows[] = {
      {"  <html><body>", "text/html; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a..", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("OggS\0\2", 6), "application/ogg"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0mp42isom",
                   24),
       "video/mp4"},
      {"%PDF-1.7", "application/pdf"},
      {"hello\nworld", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x1b\x00", 2), "application/octet-stream"},
  };
  // In the MP4 row the first four bytes give a box size of 24, with "ftyp" at offset 4 and "mp42"
  // at offset 8, so isMP4 matches on its first entry. In the last row, 0x1B is allowed in text but
  // the 0x00 after it is not, which gives octet-stream.
  for (const auto& row : rows) EXPECT_EQ(bots::sniffContentType(row.content), row.type) << row.content;
}
