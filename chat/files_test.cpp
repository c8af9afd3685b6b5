// Channel files and links: the self-built list requests, the upload form, the presigned address and
// the download through the save dialog, against a loopback server that keeps every request whole.
#include "chat/files.h"

#include <fstream>
#include <sstream>

#include "api/testing/upload_fixture.h"
#include "core/text.h"

using namespace zv;
using zv::testing::CannedReply;
using zv::testing::RawRequest;

namespace {

// Runs against the upload fixture's loopback server and fake window shell; dir is the folder the
// download cases choose paths in.
struct FilesFixture : test::UploadFixture {
  FilesFixture() : test::UploadFixture("Downloads") {}

  // The names in the download directory, sorted: a failed download must leave nothing behind.
  std::vector<std::string> dirNames() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Sorted so the comparison doesn't depend on directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Binary mode keeps NULs and line endings byte for byte, so whole downloads compare exactly.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plants the user's existing file before a download case.
void writeAll(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// The recording- rule needs both the prefix and .webm, so "recording-1.mp4" still takes the
// table's video/mp4. Only the last extension counts (".tar.gz" is gzip) and upper case still
// matches. A dot followed by a slash or backslash, or a bare trailing dot, gives octet-stream.
TEST(FileNames, UploadContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"recording-1718000000000.webm", "audio/webm"},
      {"clip.webm", "video/webm"},
      {"recording-1.mp4", "video/mp4"},
      {"photo.JPG", "image/jpeg"},
      {"report.pdf", "application/pdf"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"archive.tar.gz", "application/gzip"},
      {"data.unknownext", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"dir.d/readme", "application/octet-stream"},
      {"dir.png\\readme", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  // Streams the name with each failure so the failing case is visible.
  for (const auto& c : cases) EXPECT_EQ(files::uploadContentType(c.name), c.type) << c.name;
}

TEST(FileNames, SaveDialogFiltersAndSuggestedName) {
  // Flattens the filters to "Name (pattern);" pairs so one string compares the whole list.
  auto shown = [](std::string_view name) {
    std::string out;
    for (const auto& f : files::saveFilters(name)) out += f.displayName + " (" + f.pattern + ");";
    return out;
  };
  EXPECT_EQ(shown("report.pdf"), "PDF Files (*.pdf);All Files (*.*);");
  EXPECT_EQ(shown("archive.tar.gz"), "GZ Files (*.gz);All Files (*.*);");
  // A name without an extension still gets two entries, both All Files.
  EXPECT_EQ(shown("README"), "All Files (*.*);All Files (*.*);");
  EXPECT_EQ(shown("a.dir/file"), "All Files (*.*);All Files (*.*);");

  // The platform's name is only a suggestion, and never one that leaves the chosen folder.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"..", "download"},
      {"dir/", "download"},
      {"", "download"},
      {"a\nb\x7f.txt", "a_b_.txt"},
  };
  // The cases show the path stripped to its last component, empty or dot-only results replaced by
  // "download", and control bytes turned into underscores.
  for (const auto& c : cases) EXPECT_EQ(files::suggestedName(c.name), c.want) << c.name;
}

// Both list bindings build their own GET with just the bearer header and return the first JSON
// object of the body, whatever the status. Results come back re-serialised with members sorted, so
// a reply of {"results":...,"count":1} is expected as {"count":1,"results":...}.
TEST_F(FilesFixture, ListsAreSelfBuiltRequestsWithObjectResults) {
  struct Case {
    std::string label, binding, args;
    CannedReply reply;
    std::string target;  // "" when nothing may be sent
    std::string want;
  } cases[] = {
      {"all files",
       "GetChannelFiles",
       R"(["tok","c1","",20,0])",
       {200, R"({"results":[{"id":"f1"}],"count":1})"},
       "/api/v1/channels/c1/files?limit=20&offset=0",
       R"({"count":1,"results":[{"id":"f1"}]})"},
      {"images only",
       "GetChannelFiles",
       R"(["tok","c1","image",20,40])",
       {200, R"({"results":[],"count":0})"},
       "/api/v1/channels/c1/files?limit=20&offset=40&type=image",
       R"({"count":0,"results":[]})"},
      {"identifier and type escaped",
       "GetChannelFiles",
       R"(["tok","c/../x?y","a b&c=d",20,0])",
       {200, R"({"results":[]})"},
       "/api/v1/channels/c%2F..%2Fx%3Fy/files?limit=20&offset=0&type=a+b%26c%3Dd",
       R"({"results":[]})"},
      {"an error body is the result",
       "GetChannelFiles",
       R"(["tok","c1","",20,0])",
       {500, R"({"success":false,"error":{"message":"boom"}})"},
       "/api/v1/channels/c1/files?limit=20&offset=0",
       R"({"error":{"message":"boom"},"success":false})"},
      {"401 is not renewed",
       "GetChannelLinks",
       R"(["tok","c1",20,0])",
       {401, R"({"error":"token expired"})"},
       "/api/v1/channels/c1/links?limit=20&offset=0",
       R"({"error":"token expired"})"},
      {"text after the object is ignored",
       "GetChannelLinks",
       R"(["tok","c1",5,10])",
       {200, R"({"results":[{"url":"https://a.example"}],"count":3} trailing)"},
       "/api/v1/channels/c1/links?limit=5&offset=10",
       R"({"count":3,"results":[{"url":"https://a.example"}]})"},
      {"an HTML page fails",
       "GetChannelFiles",
       R"(["tok","c1","",20,0])",
       {502, "<html>bad gateway</html>", "text/html"},
       "/api/v1/channels/c1/files?limit=20&offset=0",
       "ERROR: cannot decode invalid JSON into object"},
      {"an array fails",
       "GetChannelLinks",
       R"(["tok","c1",20,0])",
       {200, "[]"},
       "/api/v1/channels/c1/links?limit=20&offset=0",
       "ERROR: cannot decode array into object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears logs per case because these bindings must write no log lines at all.
    app->clearLogs();
    server.reply(c.reply);
    // Records the request count before the call, so each case can check that it sent exactly one
    // request.
    size_t before = server.requests().size();
    std::string got = call(c.binding, c.args);
    // Decode errors may carry more detail after the expected text, so only the prefix is compared.
    if (c.want.starts_with("ERROR: ")) EXPECT_TRUE(got.starts_with(c.want)) << got;
    else EXPECT_EQ(got, c.want);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const RawRequest& r = reqs.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    // Checks that these requests carry no body and no Content-Type.
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(logLines(), std::vector<std::string>{});
  }
}

TEST_F(FilesFixture, UploadSendsTheFormAndAnswersTheWholeBody) {
  // The content holds a NUL, CRLF and "--x", so the body must travel as raw bytes and survive text
  // that looks like a boundary. 11 + 1000 = 1011 bytes, the size the send log line reports.
  const std::string content = std::string("OggS\0\r\n--x", 11) + std::string(1000, 'a');
  const std::string reply = R"({"success":true,"data":{"id":"f9","filename":"recording-17.webm"}})";
  // A 201 counts as success.
  server.reply({201, reply});
  EXPECT_EQ(call("UploadFile",
                 "[\"tok\",\"w1\",\"c1\",\"m1\",\"recording-17.webm\",\"" + text::base64Encode(content) + "\"]"),
            R"({"data":{"filename":"recording-17.webm","id":"f9"},"success":true})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RawRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/files/upload");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(r.header("Content-Type").starts_with(prefix));
  // Reads the boundary back from the Content-Type header and uses it to build the expected body.
  std::string b = r.header("Content-Type").substr(prefix.size());
  auto field = [&](std::string_view name, std::string_view value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" + std::string(value) +
           "\r\n";
  };
  // Expects three fields in order, then the file part with audio/webm from the recording- rule,
  // then the closing boundary with its trailing "--".
  EXPECT_EQ(r.body, field("workspace_id", "w1") + field("channel_id", "c1") + field("message_id", "m1") + "--" + b +
                        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording-17.webm\"\r\n"
                        "Content-Type: audio/webm\r\n\r\n" +
                        content + "\r\n--" + b + "--\r\n");
  // The send line reports the decoded file size, 1011 bytes, not the size of the whole form.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"API Starting file upload: recording-17.webm",
                                                  "HTTP → POST /files/upload (1011 bytes)",
                                                  "HTTP ← POST /files/upload [201] <t>"}));
}

TEST_F(FilesFixture, UploadFailures) {
  struct Case {
    std::string label, args;
    CannedReply reply;
    std::string want;
    std::vector<std::string> logs;
    // True unless the case must fail before any request.
    bool sends = true;
  } cases[] = {
      {"empty ids are still sent",
       R"(["tok","","","","a.bin","AAE="])",
       {200, R"({"id":"f1"})"},
       R"({"id":"f1"})",
       {"API Starting file upload: a.bin", "HTTP → POST /files/upload (2 bytes)",
        "HTTP ← POST /files/upload [200] <t>"}},
      {"not base64",
       R"(["tok","w","c","m","a.bin","###"])",
       {200, "{}"},
       "ERROR: failed to decode base64 file data: illegal base64 data at input byte 0",
       {"API Starting file upload: a.bin"},
       false},
      {"401 is a plain status failure",
       R"(["tok","w","c","m","a.bin","YQ=="])",
       {401, R"({"error":"expired"})"},
       R"(ERROR: upload failed with status 401: {"error":"expired"})",
       {"API Starting file upload: a.bin", "HTTP → POST /files/upload (1 bytes)",
        "HTTP ← POST /files/upload [401] <t>"}},
      {"a reply that is not an object",
       R"(["tok","w","c","m","a.bin","YQ=="])",
       {200, "[1]"},
       "ERROR: failed to parse response: cannot decode array into object",
       {"API Starting file upload: a.bin", "HTTP → POST /files/upload (1 bytes)",
        "HTTP ← POST /files/upload [200] <t>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app->clearLogs();
    server.reply(c.reply);
    size_t before = server.requests().size();
    EXPECT_EQ(call("UploadFile", c.args), c.want);
    // Bad base64 fails before sending, so the server sees nothing for that case.
    EXPECT_EQ(server.requests().size(), before + (c.sends ? 1 : 0));
    EXPECT_EQ(logLines(), c.logs);
  }
}

TEST_F(FilesFixture, PresignedAddressIsTheRawData) {
  server.reply({200, R"({"success":true,"data":"http://files.example/f1?sig=abc"})"});
  // The address comes back quoted because the result is raw JSON, and "f/1" is escaped to "f%2F1"
  // in the path.
  EXPECT_EQ(call("GetFilePresignedURL", R"(["tok","f/1"])"), R"("http://files.example/f1?sig=abc")");
  EXPECT_EQ(server.requests().back().target, "/api/v1/files/f%2F1/presigned-url");
  server.reply({404, R"({"success":false,"error":{"code":"NOT_FOUND","message":"file not found"}})"});
  // The error result uses the message inside the envelope's error object.
  EXPECT_EQ(call("GetFilePresignedURL", R"(["tok","f2"])"), "ERROR: file not found");
}

TEST_F(FilesFixture, DownloadSavesWhereTheUserChose) {
  std::string bytes(3 << 20, '\0');
  // Fills a large body with varied bytes, so a lost, repeated or reordered piece changes the file.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) >> 3);
  server.reply({200, bytes, "application/octet-stream"});
  auto target = dir / "chosen name.bin";
  shell.queueDialogAnswer(target.string());

  // The platform name "../../report.pdf" only feeds the dialog. The file lands at the path the
  // dialog returned, and success comes back as "null".
  EXPECT_EQ(call("DownloadFileToDesktop", R"(["tok","f/1","../../report.pdf"])"), "null");
  EXPECT_EQ(readAll(target), bytes);
  // Only the chosen file is left, since the temporary .part name was renamed away.
  EXPECT_EQ(dirNames(), std::vector<std::string>{"chosen name.bin"});
  auto r = server.requests().back();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/files/f%2F1/download");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  auto dialogs = shell.dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  // The suggestion is reduced to its last component.
  EXPECT_EQ(dialogs[0].defaultFilename, "report.pdf");
  EXPECT_EQ(dialogs[0].title, "");
  EXPECT_EQ(dialogs[0].defaultDirectory, "");
  ASSERT_EQ(dialogs[0].filters.size(), 2u);
  EXPECT_EQ(dialogs[0].filters[0].displayName, "PDF Files");
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "API Starting download for file f/1 (../../report.pdf)",
                "API User chose save path: " + target.string(),
                "API Download response: 200, Content-Length: " + std::to_string(bytes.size()),
                "API File saved to " + target.string() + " (" + std::to_string(bytes.size()) + " bytes written)",
            }));
  // The file is created with 0666 before the umask, so the owner can write it afterwards.
  EXPECT_EQ((std::filesystem::status(target).permissions() & std::filesystem::perms::owner_write),
            std::filesystem::perms::owner_write);
}

// Each case: the existing file at the chosen path, the dialog's answer and the server's reply; what
// the UI gets, what the path holds afterwards, and the log lines after the start line.
TEST_F(FilesFixture, DownloadOutcomes) {
  // The cut-short cases announce a Content-Length of 100100 but send 100000 bytes. That transport
  // error is reported as a write failure, which keeps an existing file whole and creates none
  // otherwise.
  const auto target = dir / "report.pdf";
  const std::string old = "the user's own file";
  struct Case {
    std::string label;
    std::optional<std::string> answer;  // nullopt: cancelled; "-": no answer, the dialog fails
    CannedReply reply;
    std::string want;
    std::optional<std::string> after;  // the path's content afterwards; nullopt: no file
    std::vector<std::string> logs;
    bool existing = true;
  } cases[] = {
      {"replaces an existing file",
       target.string(),
       {200, "new bytes", "application/pdf"},
       "null",
       "new bytes",
       {"API User chose save path: " + target.string(), "API Download response: 200, Content-Length: 9",
        "API File saved to " + target.string() + " (9 bytes written)"}},
      {"an empty file",
       target.string(),
       {200, "", "application/pdf"},
       "null",
       "",
       {"API User chose save path: " + target.string(), "API Download response: 200, Content-Length: 0",
        "API File saved to " + target.string() + " (0 bytes written)"},
       false},
      {"404 creates nothing",
       target.string(),
       {404, R"({"error":"file not found"})"},
       "ERROR: download failed with status 404",
       std::nullopt,
       {"API User chose save path: " + target.string(),
        R"(ERROR Download failed with status 404 for report.pdf: {"error":"file not found"})"},
       false},
      {"an error keeps the existing file",
       target.string(),
       {500, "boom", "text/plain"},
       "ERROR: download failed with status 500",
       old,
       {"API User chose save path: " + target.string(), "ERROR Download failed with status 500 for report.pdf: boom"}},
      {"another 2xx is a failure too",
       target.string(),
       {204, ""},
       "ERROR: download failed with status 204",
       old,
       {"API User chose save path: " + target.string(), "ERROR Download failed with status 204 for report.pdf: "}},
      {"a cut-short body leaves the existing file whole",
       target.string(),
       {200, std::string(100000, 'x'), "application/pdf", true},
       "ERROR: failed to write file: ",
       old,
       {"API User chose save path: " + target.string(), "API Download response: 200, Content-Length: 100100",
        "ERROR Failed to write file " + target.string() + ": "}},
      {"a cut-short body leaves no partial file",
       target.string(),
       {200, std::string(100000, 'x'), "application/pdf", true},
       "ERROR: failed to write file: ",
       std::nullopt,
       {"API User chose save path: " + target.string(), "API Download response: 200, Content-Length: 100100",
        "ERROR Failed to write file " + target.string() + ": "},
       false},
      {"cancelled", std::nullopt, {200, "x"}, "null", old, {"API File download cancelled by user"}},
      {"the dialog fails",
       "-",
       {200, "x"},
       "ERROR: file dialog error: no file dialog available",
       old,
       {"ERROR Save file dialog error: no file dialog available"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a clean target, then plants the old file when existing is true.
    std::filesystem::remove(target);
    if (c.existing) writeAll(target, old);
    app->clearLogs();
    server.reply(c.reply);
    size_t before = server.requests().size();
    // "-" queues no answer, so the fake shell's dialog fails with "no file dialog available";
    // nullopt is queued as a cancellation.
    if (c.answer != "-") shell.queueDialogAnswer(c.answer);
    std::string got = call("DownloadFileToDesktop", R"(["tok","f1","report.pdf"])");
    // Expectations ending in ": " are prefixes because system error text follows them.
    if (c.want.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.want)) << got;
    else EXPECT_EQ(got, c.want);
    // A request goes out only when a real path was chosen.
    bool sends = c.answer && c.answer != "-";
    EXPECT_EQ(server.requests().size(), before + (sends ? 1 : 0));
    if (c.after) EXPECT_EQ(readAll(target), *c.after);
    else EXPECT_FALSE(std::filesystem::exists(target));
    // No temporary file stays behind.
    EXPECT_EQ(dirNames(), c.after ? std::vector<std::string>{"report.pdf"} : std::vector<std::string>{});
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    // The start line comes first in every case, even when the dialog fails or is cancelled.
    EXPECT_EQ(lines[0], "API Starting download for file f1 (report.pdf)");
    lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), c.logs.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Log lines ending in ": " are matched as prefixes too.
      if (c.logs[i].ends_with(": ")) EXPECT_TRUE(lines[i].starts_with(c.logs[i])) << lines[i];
      else EXPECT_EQ(lines[i], c.logs[i]);
    }
  }
}

// Tries two paths where the file can't be made: one in a folder that doesn't exist, and the
// download folder itself. create() refuses the folder before any temporary file exists.
TEST_F(FilesFixture, DownloadCannotCreateTheFile) {
  const std::string missing = (dir / "no such folder" / "a.txt").string();
  const std::string folder = dir.string();
  for (const std::string& path : {missing, folder}) {
    SCOPED_TRACE(path);
    app->clearLogs();
    server.reply({200, "data", "text/plain"});
    shell.queueDialogAnswer(path);
    std::string got = call("DownloadFileToDesktop", R"(["tok","f1","a.txt"])");
    EXPECT_TRUE(got.starts_with("ERROR: failed to create file: open " + path + ": ")) << got;
    // The folder chosen as a target is still a folder afterwards, so nothing was renamed over it.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(dirNames(), std::vector<std::string>{});
    EXPECT_TRUE(logLines().back().starts_with("ERROR Failed to create output file " + path + ": open "))
        << logLines().back();
  }
}

TEST_F(FilesFixture, DownloadTransportFailure) {
  // Points the client at a closed loopback port, so the connection fails before any status
  // arrives.
  app->setApiBase("http://127.0.0.1:" + std::to_string(zv::testing::closedLoopbackPort()) + "/api/v1");
  shell.queueDialogAnswer((dir / "x.bin").string());
  std::string got = call("DownloadFileToDesktop", R"(["tok","f1","x.bin"])");
  EXPECT_TRUE(got.starts_with("ERROR: failed to download file: ")) << got;
  EXPECT_TRUE(logLines().back().starts_with("ERROR Failed to download file: ")) << logLines().back();
  // With no 200 headers the file was never created, so the folder stays empty.
  EXPECT_EQ(dirNames(), std::vector<std::string>{});
}
