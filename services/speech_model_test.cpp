// The speech model store against a real loopback model host that streams stand-in files: download
// order and paths, progress events, cancellation inside a file, server errors and short bodies, the
// installed check, and a second start while one runs.
#include "services/speech_model.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "api/testing/api_fixture.h"

using namespace zv;
namespace sm = zv::speech_model;
namespace fsys = std::filesystem;

namespace {

// Byte i of a stand-in file: varies, so a misplaced block shows.
char patternByte(const std::string& name, size_t i) { return char((i * 131 + name.size() * 7 + i / 4096) & 0xff); }

// How one path is answered; the defaults give the whole file with Content-Length and no pauses.
struct Served {
  size_t size = 0;
  int status = 200;
  bool announce = true;               // send Content-Length
  // SIZE_MAX never cuts; 0 sends the headers and closes with no body.
  size_t cutAt = SIZE_MAX;            // close the connection after this many body bytes
  std::chrono::milliseconds pace{0};  // pause after every 64 KiB
};

// A blocking HTTP/1.1 server on 127.0.0.1, one thread per connection, that streams generated files.
class ModelHost {
 public:
  // Port 0 lets the kernel pick a free loopback port, which getsockname reads back; a failed bind
  // or listen aborts the test binary.
  ModelHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  // shutdown makes the blocked accept4 fail, and with stopping_ set the accept loop returns; it is
  // joined first, so no connection thread is added while conns_ is being joined.
  ~ModelHost() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Keyed by the full request path; a later call for the same name replaces the earlier answer,
  // which is how tests override the fixture's defaults.
  void serve(const std::string& name, Served s) {
    std::lock_guard lock(mu_);
    files_[std::string(sm::kModelPath) + name] = {name, s};
  }
  // Every request's path in arrival order, unknown ones included.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  // Each request's raw header text, for checks on what the client sent.
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      // Any failure other than the one caused by shutdown is retried.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        handle(c);
        ::close(c);
      });
    }
  }
  bool sendAll(int c, std::string_view d) {
    while (!d.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into a failed send instead of a SIGPIPE.
      ssize_t w = ::send(c, d.data(), d.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      d.remove_prefix(size_t(w));
    }
    return true;
  }
  void handle(int c) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers; a request body is never read.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r <= 0) return;
      head.append(buf, size_t(r));
    }
    std::istringstream line(head);
    std::string method, path;
    // The first two words of the request line are the method and the path.
    line >> method >> path;
    std::pair<std::string, Served> file;
    bool known = false;
    {
      // The request is recorded and the entry copied under the lock, so the reply streams without
      // holding it.
      std::lock_guard lock(mu_);
      paths_.push_back(path);
      heads_.push_back(head);
      if (auto it = files_.find(path); it != files_.end()) {
        file = it->second;
        known = true;
      }
    }
    if (!known) {
      sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      return;
    }
    const auto& [name, s] = file;
    // Any status other than 200 gets that status with a four-byte body and never the file.
    if (s.status != 200) {
      sendAll(c,
              "HTTP/1.1 " + std::to_string(s.status) + " Nope\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
      return;
    }
    std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    if (s.announce) h += "Content-Length: " + std::to_string(s.size) + "\r\n";
    if (!sendAll(c, h + "\r\n")) return;
    std::string block;
    // Streams 64 KiB blocks up to the smaller of size and cutAt, and stops when the server shuts
    // down; for example, 9000 bytes is one block and the encoder's 3 MiB is 48.
    for (size_t off = 0; off < std::min(s.size, s.cutAt) && !stopping_;) {
      size_t n = std::min({size_t(65536), s.size - off, s.cutAt - off});
      block.resize(n);
      // Bytes come from the absolute offset, so the client side can check every byte against
      // patternByte.
      for (size_t i = 0; i < n; ++i) block[i] = patternByte(name, off + i);
      if (!sendAll(c, block)) return;
      off += n;
      if (s.pace.count()) std::this_thread::sleep_for(s.pace);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::map<std::string, std::pair<std::string, Served>> files_;
  std::vector<std::string> paths_, heads_;
};

// The three names in download order.
const std::string kVocab(sm::kParakeetFiles[0]), kDecoder(sm::kParakeetFiles[1]), kEncoder(sm::kParakeetFiles[2]);
// 9000 bytes fit one server block, 700 KiB is more than two FileSink blocks, and 3 MiB is exactly
// 12 FileSink blocks and is logged as 3 MB.
const std::map<std::string, size_t> kSizes = {{kVocab, 9000}, {kDecoder, 700 * 1024}, {kEncoder, 3 * 1024 * 1024}};

// Points the store at this test's host with a trailing slash that modelHost must strip, and serves
// all three files whole before each test.
struct ModelFixture : zv::test::HostFixture, ::testing::Test {
  ModelHost host;
  ModelFixture() {
    ::setenv(sm::kModelHostEnv, (host.url() + "/").c_str(), 1);
    for (const auto& [name, size] : kSizes) host.serve(name, {.size = size});
  }
  ~ModelFixture() override { ::unsetenv(sm::kModelHostEnv); }

  // The same path that modelDir builds, computed here on its own.
  fsys::path dir() const { return fsys::path(configDir()) / "models" / "parakeet"; }
  // The binding's result arrives as JSON text.
  bool installed() { return call("IsParakeetModelInstalled") == "true"; }
  std::vector<std::string> filesOnDisk() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code makes a missing directory list as empty.
    for (const auto& e : fsys::directory_iterator(dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // True only when the size and every byte match what the host generated.
  bool wholeOnDisk(const std::string& name) const {
    std::ifstream in(dir() / name, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    if (got.size() != kSizes.at(name)) return false;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != patternByte(name, i)) return false;
    return true;
  }
  std::vector<json::Value> progress() const {
    std::vector<json::Value> out;
    for (const auto& e : shell.eventsNamed("parakeet:download-progress")) out.push_back(json::Value::parse(e.payload));
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : shell.eventsNamed("parakeet:download-error"))
      out.push_back(json::Value::parse(e.payload)["error"].get<std::string>());
    return out;
  }
  size_t completes() const { return shell.eventsNamed("parakeet:download-complete").size(); }
  // Runs the download on its own thread and waits until the encoder has started arriving.
  std::thread startAndWaitForEncoder(std::string& result) {
    // result is written on this thread, so the caller must join it before reading result and keep
    // result alive until then.
    std::thread t([&] { result = call("DownloadParakeetModel"); });
    // Polls up to 2000 × 5 ms, about 10 s, for an encoder progress event with bytes received; on
    // time-out it records a failure but still returns the thread to be joined.
    for (int i = 0; i < 2000; ++i) {
      for (const auto& p : progress())
        if (p["file"] == kEncoder && p["bytesDownloaded"].get<int64_t>() > 0) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the encoder never started";
    return t;
  }
};

std::string modelUrlPath(const std::string& name) { return std::string(sm::kModelPath) + name; }

}  // namespace

TEST_F(ModelFixture, DownloadsTheThreeFilesInOrderWithProgress) {
  EXPECT_FALSE(installed());
  EXPECT_EQ(call("DownloadParakeetModel"), "null");

  // Requests follow kParakeetFiles order, one per file.
  EXPECT_EQ(host.paths(),
            (std::vector<std::string>{modelUrlPath(kVocab), modelUrlPath(kDecoder), modelUrlPath(kEncoder)}));
  // The model host is sent no credentials.
  for (const auto& head : host.heads()) EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  // The names are sorted, so the order is alphabetical rather than download order.
  EXPECT_EQ(filesOnDisk(), (std::vector<std::string>{kDecoder, kEncoder, kVocab}));  // no .tmp left
  for (const auto& [name, size] : kSizes) EXPECT_TRUE(wholeOnDisk(name)) << name;
  EXPECT_TRUE(installed());

  // Progress: files in order, percent over all three rising and below 100, each value once per file,
  // byte counts of the file itself with its announced size.
  auto ev = progress();
  ASSERT_FALSE(ev.empty());
  // Each percent appears at most once per file, which bounds the count at 300.
  EXPECT_LE(ev.size(), 3u * 100u);
  size_t fileIndex = 0;
  int64_t lastPercent = -1, lastBytes = 0, overall = -1;
  std::map<std::string, int64_t> finalBytes;
  for (const auto& p : ev) {
    const auto file = p["file"].get<std::string>();
    while (fileIndex < 3 && sm::kParakeetFiles[fileIndex] != file) ++fileIndex, lastBytes = 0, lastPercent = -1;
    ASSERT_LT(fileIndex, 3u) << "file out of order: " << file;
    const auto percent = p["percent"].get<int64_t>(), bytes = p["bytesDownloaded"].get<int64_t>();
    // Within a file each value once; across files the end of one may equal the start of the next.
    EXPECT_GT(percent, lastPercent);
    EXPECT_GE(percent, overall);
    overall = percent;
    EXPECT_LE(percent, 99);
    // A file's percents start at its share of the whole: 0, 33 and 66.
    EXPECT_GE(percent, int64_t(fileIndex * 100 / 3));
    EXPECT_GT(bytes, lastBytes);
    EXPECT_EQ(p["totalBytes"].get<int64_t>(), int64_t(kSizes.at(file)));
    lastPercent = percent, lastBytes = bytes, finalBytes[file] = bytes;
  }
  // The encoder's last event is at 99, reached only when (2 + frac) / 3 × 100 ≥ 99, that is after
  // at least 97 % of its bytes.
  EXPECT_GT(finalBytes[kEncoder], int64_t(kSizes.at(kEncoder)) * 9 / 10);
  EXPECT_EQ(completes(), 1u);
  EXPECT_TRUE(errors().empty());
  auto all = shell.events();
  EXPECT_EQ(all.back().name, "parakeet:download-complete");
  EXPECT_EQ(all.back().payload, "null");
  EXPECT_TRUE(logged("INFO Downloading Parakeet models to " + dir().string()));
  EXPECT_TRUE(logged("INFO Downloading encoder-model.int8.onnx (3 MB)"));
  EXPECT_TRUE(logged("INFO Parakeet model download complete"));

  // Everything present: three progress events at 33, 66 and 100 with zero counts, then complete, no request.
  shell.clearEvents();
  EXPECT_EQ(call("DownloadParakeetModel"), "null");
  // The second run sends no request, so the host still holds three paths.
  EXPECT_EQ(host.paths().size(), 3u);
  std::vector<std::string> skipped;
  // Log events are blanked and then erased, leaving only the model events in order.
  for (const auto& e : shell.events()) skipped.push_back(e.name == "log-entry" ? "" : e.name + " " + e.payload);
  std::erase(skipped, "");
  EXPECT_EQ(
      skipped,
      (std::vector<std::string>{
          R"(parakeet:download-progress {"file":"vocab.txt","percent":33,"bytesDownloaded":0,"totalBytes":0})",
          R"(parakeet:download-progress {"file":"decoder_joint-model.int8.onnx","percent":66,"bytesDownloaded":0,"totalBytes":0})",
          R"(parakeet:download-progress {"file":"encoder-model.int8.onnx","percent":100,"bytesDownloaded":0,"totalBytes":0})",
          "parakeet:download-complete null"}));
}

TEST_F(ModelFixture, CancelInsideAFileLeavesNothingInstalledAndARetryFetchesOnlyWhatIsMissing) {
  // 48 blocks with 40 ms pauses take about 2 s, long enough to cancel inside the encoder.
  host.serve(kEncoder, {.size = kSizes.at(kEncoder), .pace = std::chrono::milliseconds(40)});
  std::string result;
  auto t = startAndWaitForEncoder(result);
  // A second start while one runs fails at once and emits nothing.
  const auto errorsBefore = errors().size();
  EXPECT_EQ(call("DownloadParakeetModel"), "ERROR: download already in progress");
  EXPECT_EQ(errors().size(), errorsBefore);
  EXPECT_EQ(call("CancelParakeetDownload"), "null");
  t.join();

  const std::string prefix = "ERROR: failed to download encoder-model.int8.onnx: ";
  ASSERT_TRUE(result.starts_with(prefix)) << result;
  // The call result is "ERROR: " plus the text; substr(7) drops those seven characters to compare
  // with the emitted error.
  EXPECT_EQ(errors(), std::vector<std::string>{result.substr(7)});  // once, same text as the binding's
  EXPECT_EQ(completes(), 0u);
  EXPECT_TRUE(logged("INFO Parakeet model download cancelled"));
  // The two files that finished before the cancel stay.
  EXPECT_EQ(filesOnDisk(), (std::vector<std::string>{kDecoder, kVocab}));  // no encoder, no .tmp
  EXPECT_FALSE(installed());

  // The store is idle again; cancelling with nothing running does nothing.
  EXPECT_EQ(call("CancelParakeetDownload"), "null");
  host.serve(kEncoder, {.size = kSizes.at(kEncoder)});
  shell.clearEvents();
  EXPECT_EQ(call("DownloadParakeetModel"), "null");
  auto paths = host.paths();
  // After the first run's three requests, the retry asks for the encoder alone.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 3, paths.end()), std::vector<std::string>{modelUrlPath(kEncoder)});
  EXPECT_TRUE(wholeOnDisk(kEncoder));
  EXPECT_TRUE(installed());
  EXPECT_EQ(completes(), 1u);
}

TEST_F(ModelFixture, FailedFilesAreReportedOnceAndLeaveNoPartialFile) {
  // left lists the files expected on disk after the failure, in sorted order.
  struct Row {
    std::string label, file;
    Served served;
    std::string wantPrefix;  // of the message after "failed to download FILE: "
    std::vector<std::string> left;
  } rows[] = {
      {"404 on the second file", kDecoder, {.size = 10, .status = 404}, "HTTP 404", {kVocab}},
      {"500 on the first file", kVocab, {.size = 10, .status = 500}, "HTTP 500", {}},
      {"body shorter than announced",
       kEncoder,
       {.size = kSizes.at(kEncoder), .cutAt = 1000000},
       "GET ",
       {kDecoder, kVocab}},
      {"announced body never sent", kDecoder, {.size = 5000, .cutAt = 0}, "GET ", {kVocab}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::error_code ec;
    // Removing the directory makes every row download from scratch.
    fsys::remove_all(dir(), ec);
    shell.clearEvents();
    for (const auto& [name, size] : kSizes) host.serve(name, {.size = size});
    // Only the row's file gets the failing answer; the others stay whole.
    host.serve(r.file, r.served);
    auto got = call("DownloadParakeetModel");
    // For the short and the missing bodies, the expected text starts with the client's own "GET "
    // message.
    const std::string prefix = "ERROR: failed to download " + r.file + ": " + r.wantPrefix;
    EXPECT_TRUE(got.starts_with(prefix)) << got;
    EXPECT_EQ(errors(), std::vector<std::string>{got.substr(7)});
    EXPECT_TRUE(logged("ERROR " + got.substr(7)));
    EXPECT_EQ(completes(), 0u);
    EXPECT_EQ(filesOnDisk(), r.left);
    EXPECT_FALSE(installed());
  }
}

// Without Content-Length the fraction stays 0, so each file emits one event at i × 100 / 3 with
// totalBytes -1, and its size is logged as 0 MB.
TEST_F(ModelFixture, UnannouncedSizesGiveOneProgressEventPerFile) {
  for (const auto& [name, size] : kSizes) host.serve(name, {.size = size, .announce = false});
  EXPECT_EQ(call("DownloadParakeetModel"), "null");
  std::vector<std::string> got;
  for (const auto& p : progress())
    got.push_back(p["file"].get<std::string>() + " " + std::to_string(p["percent"].get<int64_t>()) + " " +
                  std::to_string(p["totalBytes"].get<int64_t>()));
  EXPECT_EQ(got, (std::vector<std::string>{kVocab + " 0 -1", kDecoder + " 33 -1", kEncoder + " 66 -1"}));
  for (const auto& [name, size] : kSizes) EXPECT_TRUE(wholeOnDisk(name)) << name;
  EXPECT_TRUE(logged("INFO Downloading encoder-model.int8.onnx (0 MB)"));
}

TEST_F(ModelFixture, InstalledCheckAndUnusableDirectories) {
  fsys::create_directories(dir());
  // One-byte files are enough for the check.
  for (const auto& [name, size] : kSizes) std::ofstream(dir() / name) << "x";
  EXPECT_TRUE(installed());  // sizes and contents are not examined
  for (const auto& [name, size] : kSizes) {
    SCOPED_TRACE(name);
    // Moving any one file to its ".tmp" name is enough to make the model count as not installed.
    fsys::rename(dir() / name, dir() / (name + ".tmp"));
    EXPECT_FALSE(installed());
    fsys::rename(dir() / (name + ".tmp"), dir() / name);
  }

  // The models directory cannot be made: reported, nothing requested.
  fsys::remove_all(fsys::path(configDir()) / "models");
  // A regular file named models passes mkdir's EEXIST, then fails the directory check before any
  // request is made.
  std::ofstream(fsys::path(configDir()) / "models") << "not a directory";
  auto got = call("DownloadParakeetModel");
  EXPECT_TRUE(got.starts_with("ERROR: failed to create models directory: ")) << got;
  EXPECT_EQ(errors(), std::vector<std::string>{got.substr(7)});
  EXPECT_TRUE(host.paths().empty());
}

TEST_F(ModelFixture, UnreachableHostIsReported) {
  ::setenv(sm::kModelHostEnv, "http://127.0.0.1:1", 1);
  auto got = call("DownloadParakeetModel");
  EXPECT_TRUE(got.starts_with("ERROR: failed to download vocab.txt: GET ")) << got;
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(filesOnDisk(), std::vector<std::string>{});
}

// An empty override counts as unset, and every trailing slash is removed.
TEST(SpeechModelHost, BuiltInUnlessOverridden) {
  ::unsetenv(sm::kModelHostEnv);
  EXPECT_EQ(sm::modelHost(), "https://models.zavik.app");
  ::setenv(sm::kModelHostEnv, "", 1);
  EXPECT_EQ(sm::modelHost(), "https://models.zavik.app");
  ::setenv(sm::kModelHostEnv, "http://127.0.0.1:9//", 1);
  EXPECT_EQ(sm::modelHost(), "http://127.0.0.1:9");
  ::unsetenv(sm::kModelHostEnv);
}
