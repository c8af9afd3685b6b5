// Drive bindings against loopback platforms: the request-layer bindings with their bodies and log
// lines, both uploads byte for byte, and the rule that a file is read from disk only when the user
// dropped or picked it.
#include "work/drives.h"

#include "api/testing/api_fixture.h"
#include "api/testing/upload_fixture.h"
#include "core/text.h"
#include "shell/user_paths.h"

using namespace zv;
using zv::test::Case;
using DriveFixture = zv::test::BindingFixture;
using zv::test::boundaryOf;
using zv::test::oneFileForm;
using zv::testing::apiError;
using zv::testing::CannedReply;
using zv::testing::envelope;

namespace {
// Drive collection path relative to the API base; the upload tests show the server receiving it
// under /api/v1. Each Case lists, in order: label, binding name, JSON arguments, method, path,
// canned reply, the path the request must carry, expected body, expected result, and expected log
// lines.
const std::string kW = "/workspaces/w1/drives/";
const std::string kD = kW + "d1/";
}  // namespace

// Each binding gets a success row and a failure row. A failure yields "ERROR: " plus the server
// message and adds two log lines, one from the API layer and one naming the operation. An empty
// description is still sent as an empty string rather than dropped. The file size 9007199254740993
// is 2^53+1, which a double cannot hold exactly, so matching it proves the data is passed through
// as raw JSON text. Void bindings return "null" whether the reply data is null or {}. Permission
// words are not checked on this side.
TEST_F(DriveFixture, RequestLayerBindings) {
  run(std::vector<Case>{
      {"create with an empty description",
       "CreateDrive",
       R"(["tok","w1","Specs",""])",
       "POST",
       kW,
       envelope(R"({"id":"d1","name":"Specs"})"),
       kW,
       R"({"name":"Specs","description":""})",
       R"({"id":"d1","name":"Specs"})",
       {"API Creating drive 'Specs' in workspace w1", "API Drive 'Specs' created successfully"}},
      {"create refused",
       "CreateDrive",
       R"(["tok","w1","Specs","d"])",
       "POST",
       kW,
       apiError(409, "CONFLICT", "Name taken"),
       kW,
       R"({"name":"Specs","description":"d"})",
       "ERROR: Name taken",
       {"API Creating drive 'Specs' in workspace w1", "ERROR API error: [CONFLICT] Name taken",
        "ERROR Failed to create drive: Name taken"}},
      {"list",
       "GetDrives",
       R"(["tok","w1"])",
       "GET",
       kW,
       envelope(R"([{"id":"d1"}])"),
       kW,
       "",
       R"([{"id":"d1"}])",
       {"API Fetching drives for workspace w1"}},
      {"list fails",
       "GetDrives",
       R"(["tok","w1"])",
       "GET",
       kW,
       apiError(403, "FORBIDDEN", "No"),
       kW,
       "",
       "ERROR: No",
       {"API Fetching drives for workspace w1", "ERROR API error: [FORBIDDEN] No", "ERROR Failed to fetch drives: No"}},
      {"one",
       "GetDrive",
       R"(["tok","w1","d1"])",
       "GET",
       kD,
       envelope(R"({"id":"d1"})"),
       kD,
       "",
       R"({"id":"d1"})",
       {"API Fetching drive d1 in workspace w1"}},
      {"one fails",
       "GetDrive",
       R"(["tok","w1","d1"])",
       "GET",
       kD,
       apiError(404, "NOT_FOUND", "Drive not found"),
       kD,
       "",
       "ERROR: Drive not found",
       {"API Fetching drive d1 in workspace w1", "ERROR API error: [NOT_FOUND] Drive not found",
        "ERROR Failed to fetch drive: Drive not found"}},
      {"delete",
       "DeleteDrive",
       R"(["tok","w1","d1"])",
       "DELETE",
       kD,
       envelope("null"),
       kD,
       "",
       "null",
       {"API Deleting drive d1 in workspace w1", "API Drive d1 deleted successfully"}},
      {"delete fails",
       "DeleteDrive",
       R"(["tok","w1","d1"])",
       "DELETE",
       kD,
       apiError(403, "FORBIDDEN", "Owner only"),
       kD,
       "",
       "ERROR: Owner only",
       {"API Deleting drive d1 in workspace w1", "ERROR API error: [FORBIDDEN] Owner only",
        "ERROR Failed to delete drive: Owner only"}},
      {"files",
       "GetDriveFiles",
       R"(["tok","w1","d1"])",
       "GET",
       kD + "files/",
       envelope(R"([{"id":"f1","size":9007199254740993}])"),
       kD + "files/",
       "",
       R"([{"id":"f1","size":9007199254740993}])",
       {"API Fetching files for drive d1 in workspace w1"}},
      {"files fail",
       "GetDriveFiles",
       R"(["tok","w1","d1"])",
       "GET",
       kD + "files/",
       apiError(500, "INTERNAL", "Boom"),
       kD + "files/",
       "",
       "ERROR: Boom",
       {"API Fetching files for drive d1 in workspace w1", "ERROR API error: [INTERNAL] Boom",
        "ERROR Failed to fetch drive files: Boom"}},
      {"delete file",
       "DeleteDriveFile",
       R"(["tok","w1","d1","f1"])",
       "DELETE",
       kD + "files/f1/",
       envelope("{}"),
       kD + "files/f1/",
       "",
       "null",
       {"API Deleting file f1 from drive d1", "API File f1 deleted from drive d1"}},
      {"delete file fails",
       "DeleteDriveFile",
       R"(["tok","w1","d1","f1"])",
       "DELETE",
       kD + "files/f1/",
       apiError(404, "NOT_FOUND", "Gone"),
       kD + "files/f1/",
       "",
       "ERROR: Gone",
       {"API Deleting file f1 from drive d1", "ERROR API error: [NOT_FOUND] Gone",
        "ERROR Failed to delete drive file: Gone"}},
      {"grant passes any permission word",
       "GrantDriveAccess",
       R"(["tok","w1","d1","b1","sing"])",
       "POST",
       kD + "agents/",
       envelope(R"({"bot_app_id":"b1","permission":"sing"})"),
       kD + "agents/",
       R"({"bot_app_id":"b1","permission":"sing"})",
       R"({"bot_app_id":"b1","permission":"sing"})",
       {"API Granting sing access to drive d1 for bot b1", "API Drive access granted for bot b1"}},
      {"grant fails",
       "GrantDriveAccess",
       R"(["tok","w1","d1","b1","read"])",
       "POST",
       kD + "agents/",
       apiError(400, "BAD_REQUEST", "Unknown permission"),
       kD + "agents/",
       R"({"bot_app_id":"b1","permission":"read"})",
       "ERROR: Unknown permission",
       {"API Granting read access to drive d1 for bot b1", "ERROR API error: [BAD_REQUEST] Unknown permission",
        "ERROR Failed to grant drive access: Unknown permission"}},
      {"revoke",
       "RevokeDriveAccess",
       R"(["tok","w1","d1","b1"])",
       "DELETE",
       kD + "agents/b1/",
       envelope("{}"),
       kD + "agents/b1/",
       "",
       "null",
       {"API Revoking drive d1 access for bot b1", "API Drive access revoked for bot b1"}},
      {"revoke fails",
       "RevokeDriveAccess",
       R"(["tok","w1","d1","b1"])",
       "DELETE",
       kD + "agents/b1/",
       apiError(404, "NOT_FOUND", "No grant"),
       kD + "agents/b1/",
       "",
       "ERROR: No grant",
       {"API Revoking drive d1 access for bot b1", "ERROR API error: [NOT_FOUND] No grant",
        "ERROR Failed to revoke drive access: No grant"}},
  });
}

// The fifth and seventh fields differ here because each identifier is percent-escaped as a single
// path segment: "/" becomes %2F, ".." becomes %2E%2E and "?" becomes %3F. A raw slash or dot-dot
// would otherwise change the route, and a raw "?" would start a query. Log lines keep the
// unescaped values.
TEST_F(DriveFixture, IdentifiersGoIntoThePathAsOneSegment) {
  run(Case{"slash and dots",
           "RevokeDriveAccess",
           R"(["tok","w/1","..","b?1"])",
           "DELETE",
           "/workspaces/w/1/drives/../agents/b?1/",
           envelope("{}"),
           "/workspaces/w%2F1/drives/%2E%2E/agents/b%3F1/",
           "",
           "null",
           {"API Revoking drive .. access for bot b?1", "API Drive access revoked for bot b?1"}});
}

namespace {

using UploadFixture = test::UploadFixture;

// Builds a JSON array of strings for call(); out.size() > 1 is true only after the first element,
// so commas go between items. quoteString escapes names with quotes or backslashes, for example
// {"a","b"} gives ["a","b"].
std::string jsonArgs(std::initializer_list<std::string> texts) {
  std::string out = "[";
  for (const auto& t : texts) out += (out.size() > 1 ? "," : "") + json::quoteString(t);
  return out + "]";
}

// Reply used by the upload tests. Upload bindings return this whole body, envelope included,
// unlike the request-layer bindings above, which return only the data member.
const std::string kEnvelope = R"({"success":true,"data":{"id":"f1"}})";

}  // namespace

// Each row gives a file name, its quoted form in the form part, and the content type expected for
// it. The type follows the extension regardless of case. A name with no extension, or with a dot
// only in a directory part, gets application/octet-stream. Embedded quotes are backslash-escaped
// in the quoted form.
TEST_F(UploadFixture, ContentUploadSendsOneFilePartAndReturnsTheWholeBody) {
  struct Row {
    std::string name, quoted, type;
  };
  const std::vector<Row> rows = {
      {"plan.pdf", R"("plan.pdf")", "application/pdf"},
      {"Photo.PNG", R"("Photo.PNG")", "image/png"},
      {"README", R"("README")", "application/octet-stream"},
      {"a.d/readme", R"("a.d/readme")", "application/octet-stream"},
      {R"(say "hi".txt)", R"("say \"hi\".txt")", "text/plain; charset=utf-8"},
  };
  // Seven awkward bytes (NUL, CRLF, a dash-dash line start, 0xff) followed by 5000 'q's give 5007
  // bytes. The HTTP log line reports that content size, not the larger multipart body size.
  const std::string content = std::string("\0\r\n--x\xff", 7) + std::string(5000, 'q');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Logs are cleared per row so the log check sees only this upload's three lines.
    app->clearLogs();
    server.reply({200, kEnvelope});
    // The content travels to the binding as base64, and the binding must decode it back to the
    // original bytes before building the form.
    ASSERT_EQ(call("UploadDriveFile", jsonArgs({"tok", "w1", "d1", row.name, text::base64Encode(content)})), kEnvelope);
    auto r = server.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/workspaces/w1/drives/d1/files/");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    // The expected form is rebuilt using the boundary read from the actual request, so the check
    // does not depend on how the boundary is chosen.
    EXPECT_EQ(r.body, oneFileForm(boundaryOf(r), "file", row.quoted, row.type, content));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"API Uploading file '" + row.name + "' to drive d1",
                                                    "HTTP -> POST /workspaces/w1/drives/d1/files/ (5007 bytes)",
                                                    "API File '" + row.name + "' uploaded to drive d1"}));
  }
}

// Three failure paths are covered. Bad base64 is rejected before any request is made, which the
// unchanged request count confirms. A non-2xx status is reported with the status and raw reply
// body. An unreachable server is the third case.
TEST_F(UploadFixture, UploadFailures) {
  size_t before = server.requests().size();
  EXPECT_EQ(call("UploadDriveFile", R"(["tok","w1","d1","a.txt","%%%"])")
                .rfind("ERROR: failed to decode base64 file data: ", 0),
            0u);
  EXPECT_EQ(server.requests().size(), before);

  server.reply({413, R"({"error":"too big"})"});
  EXPECT_EQ(call("UploadDriveFile", R"(["tok","w1","d1","a.txt","eA=="])"),
            R"(ERROR: drive file upload failed with status 413: {"error":"too big"})");

  app->clearLogs();
  // A closed loopback port makes the connection fail, giving a transport error rather than an HTTP
  // status.
  app->setApiBase("http://127.0.0.1:" + std::to_string(zv::testing::closedLoopbackPort()) + "/api/v1");
  auto refused = call("UploadDriveFile", R"(["tok","w1","d1","a.txt","eA=="])");
  EXPECT_TRUE(refused.starts_with("ERROR: ")) << refused;
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  // The third log line must carry the same text as the returned error; substr(7) strips the
  // "ERROR: " prefix.
  EXPECT_EQ(lines[2], "ERROR Drive file upload failed: " + refused.substr(7));
}

TEST_F(UploadFixture, DiskUploadStreamsTheDroppedFile) {
  // The content is 3 MiB plus 17 bytes, 3145745 in all, matching the HTTP log line. It is filled
  // with a varying byte pattern so that misordered or dropped chunks would change the body.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char((i * 131) >> 3);
  auto path = writeFile("big \"report\".bin", content);
  // The path must be granted before the call; otherwise the disk upload refuses it.
  userpaths::grant(std::vector<std::string>{path});
  server.reply({200, kEnvelope});

  ASSERT_EQ(call("UploadDriveFileFromDisk", jsonArgs({"tok", "w1", "d1", path})), kEnvelope);
  auto r = server.requests().back();
  EXPECT_EQ(r.target, "/api/v1/workspaces/w1/drives/d1/files/");
  // The declared Content-Length must equal the bytes actually received. The streamed body
  // therefore needs its full length computed before sending.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, oneFileForm(boundaryOf(r), "file", R"("big \"report\".bin")", "application/octet-stream", content));
  // The disk upload logs its own line and then the same three lines as the content upload. The
  // name in the form and logs is the file's base name, not the whole path.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "API Uploading file from disk 'big \"report\".bin' to drive d1",
                            "API Uploading file 'big \"report\".bin' to drive d1",
                            "HTTP -> POST /workspaces/w1/drives/d1/files/ (3145745 bytes)",
                            "API File 'big \"report\".bin' uploaded to drive d1",
                        }));
}

// Only a path the user handed over is read; anything else is refused before a byte is read or sent.
TEST_F(UploadFixture, DiskUploadReadsOnlyWhatTheUserChose) {
  auto dropped = writeFile("dropped.txt", "from a drop");
  auto picked = writeFile("picked.txt", "from a dialog");
  auto other = writeFile("secret.key", "not chosen");
  auto missing = (dir / "gone.txt").string();
  auto folder = (dir / "folder").string();
  std::filesystem::create_directories(folder);
  // The grant is exercised both with a list, as for a drop, and with a single path, as for a
  // dialog pick.
  userpaths::grant(std::vector<std::string>{dropped});
  userpaths::grant(picked);
  // The missing file and the folder are granted on purpose. Their refusals must therefore come
  // from open and read, not from the permission check.
  userpaths::grant(std::vector<std::string>{missing, folder});

  struct Row {
    std::string label, path, want;
  };
  // The "./" spelling of a granted path is refused, so the check compares the path exactly as
  // granted, with no normalisation.
  const std::vector<Row> rows = {
      {"dropped", dropped, kEnvelope},
      {"picked", picked, kEnvelope},
      {"other path", other,
       "ERROR: failed to read file from disk: " + other +
           ": not a file dropped on the window or picked in a file dialog"},
      {"other spelling of a chosen path", dir.string() + "/./dropped.txt",
       "ERROR: failed to read file from disk: " + dir.string() +
           "/./dropped.txt: not a file dropped on the window or picked in a file dialog"},
      {"directory", folder, "ERROR: failed to read file from disk: read " + folder + ": Is a directory"},
      {"missing file", missing,
       "ERROR: failed to read file from disk: open " + missing + ": No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    size_t before = server.requests().size();
    server.reply({200, kEnvelope});
    EXPECT_EQ(call("UploadDriveFileFromDisk", jsonArgs({"tok", "w1", "d1", row.path})), row.want);
    // A request is sent only for the rows that succeed; every refused row leaves the server
    // untouched.
    EXPECT_EQ(server.requests().size(), before + (row.want == kEnvelope ? 1 : 0));
  }
  // The contents of the never-granted file must not appear in the last request that reached the
  // server.
  EXPECT_EQ(server.requests().back().body.find("not chosen"), std::string::npos);
}
