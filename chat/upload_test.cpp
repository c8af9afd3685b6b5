// The multipart upload: its body, boundary, quoting, size limit, headers and log lines, through the
// avatar and workspace icon bindings and through the content source. The server keeps each body
// exactly as it arrived.
#include "chat/upload.h"

#include "api/testing/upload_fixture.h"

using namespace zv;
using zv::test::boundaryOf;
using zv::test::oneFileForm;
using zv::testing::CannedReply;

namespace {

using UploadFixture = test::UploadFixture;

// A boundary as newBoundary makes it: exactly 60 characters, all lowercase hex digits.
bool isBoundary(std::string_view b) {
  return b.size() == 60 && b.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An enveloped user reply; its extra "plan" member does not appear in kUser, the decoded result.
const std::string kUserReply = R"({"success":true,"data":{"id":"u1","avatar_url":"https://cdn/u1.png","plan":"x"}})";
// The user as the binding answers it: every field present, only id and avatar_url taken from the
// reply.
const std::string kUser =
    R"({"id":"u1","email":"","display_name":"","full_name":"","avatar_url":"https://cdn/u1.png","status":"",)"
    R"("custom_status":"","timezone":"","locale":"","email_verified":false})";
// The user decoded from a reply that has none of its fields, every string empty and email_verified
// false.
const std::string kEmptyUser =
    R"({"id":"","email":"","display_name":"","full_name":"","avatar_url":"","status":"","custom_status":"",)"
    R"("timezone":"","locale":"","email_verified":false})";

}  // namespace

// Two calls must give different boundaries.
TEST(UploadForm, BoundaryIsFreshRandomHex) {
  std::string a = upload::newBoundary(), b = upload::newBoundary();
  EXPECT_TRUE(isBoundary(a)) << a;
  EXPECT_NE(a, b);
}

TEST(UploadForm, BodyAndQuoting) {
  // CR and LF become %0D and %0A, so the injected Content-Type text stays inside the quotes. An
  // empty name still gives a pair of quotes.
  struct Case {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"me.png", R"("me.png")"},
      {R"(say "cheese".png)", R"("say \"cheese\".png")"},
      {R"(back\slash.png)", R"("back\\slash.png")"},
      {"line\r\nContent-Type: text/html.png", R"("line%0D%0AContent-Type: text/html.png")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::quoteParam(c.name), c.quoted) << c.name;

  // The data holds a NUL byte, so it is built with an explicit length of 3; a plain C string would
  // stop at "x".
  upload::FilePart file{"file", R"(a"b.txt)", "text/plain", std::string("x\0y", 3)};
  const std::string nul("x\0y", 3);
  // Fields come first in their given order. The empty channel_id value leaves its blank separator
  // line followed directly by the CRLF that opens the next delimiter.
  EXPECT_EQ(upload::formBody("BND", {{"workspace_id", "w1"}, {"channel_id", ""}}, file),
            "--BND\r\nContent-Disposition: form-data; name=\"workspace_id\"\r\n\r\nw1\r\n"
            "--BND\r\nContent-Disposition: form-data; name=\"channel_id\"\r\n\r\n\r\n"
            "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\n" +
                nul + "\r\n--BND--\r\n");
  // The file part first, the fields after it, the names quoted alike.
  upload::FilePart clip{"clip", "a\r\nb.wav", "audio/wav", "RIFF"};
  // With FilePlace::First the file part opens the body and the fields follow it. The CR LF in the
  // file name and the quote in a field name are escaped the same way.
  EXPECT_EQ(upload::formBody("BND", {{"d\"x", "2.00"}, {"language", ""}}, clip, upload::FilePlace::First),
            "--BND\r\nContent-Disposition: form-data; name=\"clip\"; filename=\"a%0D%0Ab.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nRIFF"
            "\r\n--BND\r\nContent-Disposition: form-data; name=\"d\\\"x\"\r\n\r\n2.00"
            "\r\n--BND\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n"
            "\r\n--BND--\r\n");
  // Without plain fields, the placement makes no difference.
  EXPECT_EQ(upload::formBody("BND", {}, clip, upload::FilePlace::First), upload::formBody("BND", {}, clip));
}

TEST(UploadForm, EnvelopeIsTakenOffOnlyWhenSuccessfulWithData) {
  // Only a literal true success with non-null data is unwrapped. data is answered as its raw text,
  // so the spaces inside [1, 2] stay. A string "true", a false success, null data, a bare object,
  // an array and an empty body come back as given.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"success":true,"data":{"id":"u1"}})", R"({"id":"u1"})"},
      {R"({"success":true,"data": [1, 2] ,"error":null})", "[1, 2]"},
      {R"({"success":true,"data":null})", R"({"success":true,"data":null})"},
      {R"({"success":false,"data":{"id":"u1"}})", R"({"success":false,"data":{"id":"u1"}})"},
      {R"({"success":"true","data":{"id":"u1"}})", R"({"success":"true","data":{"id":"u1"}})"},
      {R"({"id":"u1"})", R"({"id":"u1"})"},
      {"[1]", "[1]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::takeOffEnvelope(c.body), c.want) << c.body;
}

TEST_F(UploadFixture, AvatarUploadSendsTheFileAsItIs) {
  // A 12-byte prefix with CR, LF, NUL bytes and a pair of dashes, then 3000 'p'. These 3012 bytes
  // must reach the server byte for byte, as the byte count in the request log also shows.
  const std::string content = std::string("\x89PNG\r\n\x1a\n\0\0--", 12) + std::string(3000, 'p');
  shell.queueDialogAnswer(writeFile("me.png", content));
  server.reply({200, kUserReply});

  // The binding takes only the token and answers the unwrapped, decoded user.
  EXPECT_EQ(call("UploadAvatar", R"(["tok"])"), kUser);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  // The server sees the API base's /api/v1 prefix, while the log lines show the path alone.
  EXPECT_EQ(r.target, "/api/v1/users/me/avatar");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  std::string boundary = boundaryOf(r);
  EXPECT_TRUE(isBoundary(boundary)) << r.header("Content-Type");
  // The file name arrives quoted, the content type stays the FilePart default, and the body is
  // compared whole.
  EXPECT_EQ(r.body, oneFileForm(boundary, "avatar", R"("me.png")", "application/octet-stream", content));

  // Exactly one dialog opened, with the avatar title and the single images filter.
  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Select Profile Picture");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].displayName, "Images");
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.jpg;*.jpeg;*.png;*.gif;*.webp");

  // The elapsed time shows as <t> in logLines; the last line comes from the binding after
  // decoding.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "API Starting avatar upload", "HTTP → PUT /users/me/avatar (3012 bytes)",
                            "HTTP ← PUT /users/me/avatar [200] <t>", "API Avatar uploaded: https://cdn/u1.png"}));
}

// Each case: one avatar or icon upload with its dialog answer and server reply, and what the UI, the
// server and the log see.
TEST_F(UploadFixture, UploadOutcomes) {
  // A refresh token is saved so that the 401 case shows the upload does not refresh even when it
  // could.
  ASSERT_EQ(call("SaveTokens", R"(["tok","refresh-1"])"), "null");  // a refresh would be possible
  const std::string iconReply = R"({"success":true,"data":{"id":"w1", "icon_url":"https://cdn/w1.png"}})";
  // 5242880 bytes equals kFiveMB. The size check refuses only sizes above the limit, so this
  // passes and one more byte does not.
  const std::string fiveMB(5242880, 'i');

  // In the unsuccessful envelope row the whole body is decoded, giving an empty user and an empty
  // URL in the log line. The undecodable row fails after the reply line. The icon binding answers
  // data exactly as it came, keeping the space after the comma.
  struct Case {
    std::string label;
    std::string binding;
    std::string args;
    std::optional<std::string> fileName;  // nullopt: the user cancels; "" : no dialog answer queued
    std::string content;
    CannedReply reply;
    std::string want;
    std::vector<std::string> logs;
    std::string quotedName = "";  // set when a request must arrive
  } cases[] = {
      {"exactly the limit is sent",
       "UploadAvatar",
       R"(["tok"])",
       "big.jpg",
       fiveMB,
       {200, kUserReply},
       kUser,
       {"API Starting avatar upload", "HTTP → PUT /users/me/avatar (5242880 bytes)",
        "HTTP ← PUT /users/me/avatar [200] <t>", "API Avatar uploaded: https://cdn/u1.png"},
       R"("big.jpg")"},
      {"one byte more is refused before any request",
       "UploadAvatar",
       R"(["tok"])",
       "big.jpg",
       fiveMB + "i",
       {200, kUserReply},
       "ERROR: file size exceeds 5 MB limit",
       {"API Starting avatar upload"}},
      {"cancelled dialog",
       "UploadAvatar",
       R"(["tok"])",
       std::nullopt,
       "",
       {200, kUserReply},
       "null",
       {"API Starting avatar upload"}},
      {"401 is not refreshed",
       "UploadAvatar",
       R"(["tok"])",
       "me.png",
       "png",
       {401, R"({"error":"token expired"})"},
       R"(ERROR: upload failed with status 401: {"error":"token expired"})",
       {"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)", "HTTP ← PUT /users/me/avatar [401] <t>"},
       R"("me.png")"},
      {"quote and backslash in the file name",
       "UploadAvatar",
       R"(["tok"])",
       R"(say "hi"\.png)",
       "png",
       {200, kUserReply},
       kUser,
       {"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)", "HTTP ← PUT /users/me/avatar [200] <t>",
        "API Avatar uploaded: https://cdn/u1.png"},
       R"("say \"hi\"\\.png")"},
      {"bare user object",
       "UploadAvatar",
       R"(["tok"])",
       "me.png",
       "png",
       {200, R"({"id":"u1","avatar_url":"https://cdn/u1.png"})"},
       kUser,
       {"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)", "HTTP ← PUT /users/me/avatar [200] <t>",
        "API Avatar uploaded: https://cdn/u1.png"},
       R"("me.png")"},
      {"unsuccessful envelope decoded whole",
       "UploadAvatar",
       R"(["tok"])",
       "me.png",
       "png",
       {200, R"({"success":false,"error":{"code":"X","message":"later"}})"},
       kEmptyUser,
       {"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)", "HTTP ← PUT /users/me/avatar [200] <t>",
        "API Avatar uploaded: "},
       R"("me.png")"},
      {"undecodable user",
       "UploadAvatar",
       R"(["tok"])",
       "me.png",
       "png",
       {200, R"({"success":true,"data":{"email_verified":1}})"},
       R"(ERROR: field "email_verified": cannot decode number into boolean)",
       {"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)", "HTTP ← PUT /users/me/avatar [200] <t>"},
       R"("me.png")"},
      {"icon: data spliced as it came",
       "UploadWorkspaceIcon",
       R"(["tok","w1"])",
       "logo.webp",
       "webp",
       {200, iconReply},
       R"({"id":"w1", "icon_url":"https://cdn/w1.png"})",
       {"API Starting workspace icon upload for w1", "HTTP → PUT /workspaces/w1/icon (4 bytes)",
        "HTTP ← PUT /workspaces/w1/icon [200] <t>"},
       R"("logo.webp")"},
      {"icon: cancelled",
       "UploadWorkspaceIcon",
       R"(["tok","w1"])",
       std::nullopt,
       "",
       {200, iconReply},
       "null",
       {"API Starting workspace icon upload for w1"}},
      {"icon: over the limit",
       "UploadWorkspaceIcon",
       R"(["tok","w1"])",
       "logo.png",
       fiveMB + "!",
       {200, iconReply},
       "ERROR: file size exceeds 5 MB limit",
       {"API Starting workspace icon upload for w1"}},
      {"icon: server refuses",
       "UploadWorkspaceIcon",
       R"(["tok","w1"])",
       "logo.png",
       "png",
       {413, "too large", "text/plain"},
       "ERROR: upload failed with status 413: too large",
       {"API Starting workspace icon upload for w1", "HTTP → PUT /workspaces/w1/icon (3 bytes)",
        "HTTP ← PUT /workspaces/w1/icon [413] <t>"},
       R"("logo.png")"},
  };
  // Each row clears the logs and first counts the server's requests, since the server keeps every
  // request across rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app->clearLogs();
    std::string field = c.binding == "UploadAvatar" ? "avatar" : "icon";
    std::string path = c.binding == "UploadAvatar" ? "/api/v1/users/me/avatar" : "/api/v1/workspaces/w1/icon";
    size_t before = server.requests().size();
    // nullopt queues a cancel answer; otherwise the content is written to a file of the given name
    // and that path is queued.
    shell.queueDialogAnswer(c.fileName ? std::optional(writeFile(*c.fileName, c.content)) : std::nullopt);
    server.reply(c.reply);

    EXPECT_EQ(call(c.binding, c.args), c.want);

    auto reqs = server.requests();
    // An empty quotedName means no request may arrive; otherwise exactly one must, and it is
    // checked whole.
    if (c.quotedName.empty()) {
      EXPECT_EQ(reqs.size(), before);
    } else if (reqs.size() != before + 1) {
      ADD_FAILURE() << "expected exactly one request, got " << reqs.size() - before;
    } else {
      const auto& r = reqs.back();
      EXPECT_EQ(r.method, "PUT");
      EXPECT_EQ(r.target, path);
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
      EXPECT_EQ(r.body, oneFileForm(boundaryOf(r), field, c.quotedName, "application/octet-stream", c.content));
    }
    EXPECT_EQ(logLines(), c.logs);
    // Every row opens a dialog, even the cancelled and refused ones, so the latest dialog shows
    // which binding ran.
    EXPECT_EQ(shell.dialogs().back().title,
              c.binding == "UploadAvatar" ? "Select Profile Picture" : "Select Workspace Icon");
  }
}

TEST_F(UploadFixture, DialogAndReadFailuresSendNothing) {
  // No queued answer: the shell's dialog fails.
  auto r = call("UploadAvatar", R"(["tok"])");
  EXPECT_TRUE(r.starts_with("ERROR: file dialog error: ")) << r;

  // A path that does not exist fails at open, wrapped as a read failure carrying the system's
  // message.
  shell.queueDialogAnswer((dir / "missing.png").string());
  EXPECT_EQ(call("UploadWorkspaceIcon", R"(["tok","w1"])"),
            "ERROR: failed to read file: open " + (dir / "missing.png").string() + ": No such file or directory");

  // Without a shell no dialog is shown.
  app->shellApp = nullptr;
  EXPECT_EQ(call("UploadAvatar", R"(["tok"])"), "ERROR: file dialog error: no window shell");

  // None of the three sends a request, and each logs only its start line.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"API Starting avatar upload", "API Starting workspace icon upload for w1",
                                      "API Starting avatar upload"}));
}

TEST_F(UploadFixture, TransportAndReadFailures) {
  // Nothing listens on this port, so the connection fails before any headers arrive. The failure
  // line carries the same error text the binding returns after "ERROR: ".
  app->setApiBase("http://127.0.0.1:" + std::to_string(zv::testing::closedLoopbackPort()) + "/api/v1");
  shell.queueDialogAnswer(writeFile("me.png", "png"));
  auto r = call("UploadAvatar", R"(["tok"])");
  ASSERT_TRUE(r.starts_with("ERROR: ")) << r;
  std::string error = r.substr(7);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)",
                                                  "ERROR Avatar upload failed: " + error}));

  // A reply cut short: the read failure comes back without the failure line or the reply line.
  app->clearLogs();
  app->setApiBase(server.url() + "/api/v1");
  // The fourth value sets cutShort: the headers arrive, then the connection closes before the
  // announced body is complete.
  server.reply({200, R"({"success":true,)", "application/json", true});
  shell.queueDialogAnswer(writeFile("me.png", "png"));
  r = call("UploadAvatar", R"(["tok"])");
  EXPECT_TRUE(r.starts_with("ERROR: ")) << r;
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"API Starting avatar upload", "HTTP → PUT /users/me/avatar (3 bytes)"}));

  // A base that does not form a URL fails before anything is logged beyond the start line.
  app->clearLogs();
  // With an empty base the URL is the path alone, and the error starts "invalid URL".
  app->setApiBase("");
  shell.queueDialogAnswer(writeFile("me.png", "png"));
  r = call("UploadAvatar", R"(["tok"])");
  EXPECT_TRUE(r.starts_with("ERROR: invalid URL")) << r;
  EXPECT_EQ(logLines(), (std::vector<std::string>{"API Starting avatar upload"}));
}

TEST_F(UploadFixture, ContentSourceWritesPlainFieldsFirst) {
  // 201 is below 400, so the body comes back as sent; fromContent does not take off an envelope.
  server.reply({201, R"({"id":"f1"})"});
  upload::Target target = upload::Target::standard("POST", "/files/upload", "File upload failed");
  upload::FilePart file{"file", "notes.txt", "text/plain", ""};
  // An empty token is sent as it is, giving "Bearer ". The three plain fields precede the file
  // part, and "aGVsbG8=" decodes into the file data "hello" seen in the body.
  auto body =
      upload::fromContent(*app, "", "Starting file upload: notes.txt", "aGVsbG8=", "failed to decode base64 file data",
                          {{"workspace_id", "w1"}, {"channel_id", "c1"}, {"message_id", ""}}, file, target);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, R"({"id":"f1"})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  std::string b = boundaryOf(r);
  EXPECT_EQ(r.header("Authorization"), "Bearer ");
  EXPECT_EQ(r.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"workspace_id\"\r\n\r\nw1\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"channel_id\"\r\n\r\nc1\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"message_id\"\r\n\r\n\r\n--" + b +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n"
                        "Content-Type: text/plain\r\n\r\nhello\r\n--" +
                        b + "--\r\n");
  // The byte count is the decoded data's 5 bytes; a success writes no failure line.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"API Starting file upload: notes.txt", "HTTP → POST /files/upload (5 bytes)",
                                      "HTTP ← POST /files/upload [201] <t>"}));

  app->clearLogs();
  // Content that is not base64 fails in decoding, before any request.
  auto bad = upload::fromContent(*app, "tok", "Starting file upload: x", "not base64!",
                                 "failed to decode base64 file data", {}, file, target);
  ASSERT_FALSE(bad);
  // The error is the given prefix, then ": " and the decoder's message.
  EXPECT_EQ(bad.error().text(), "failed to decode base64 file data: illegal base64 data at input byte 8");
  // Still only the first request, and the log holds only the start line.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"API Starting file upload: x"}));
}
