// The parts of an installation that need no network: the address rules, the archive's name, the digest,
// the swap of the executable, and refusals that happen before anything is fetched. The fetching path
// itself runs against a local TLS service inside a private namespace (tests/update-ns).
#include "update/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "host/app.h"
#include "host/bindings.h"
#include "shell/testing/testing_shell.h"

namespace zv::update {
namespace {

namespace fsys = std::filesystem;

TEST(UpdateInstall, AddressTable) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"https://github.com/zavik/zavik/releases/download/v2/Zavik-linux-amd64.tar.gz", nullptr},
      {"https://objects.githubusercontent.com/a/b?sig=1", nullptr},
      {"https://github.com:8443/x", nullptr},
      {"HTTPS://github.com/x", nullptr},
      {"http://github.com/x", R"(update URL must use HTTPS, got "http")"},
      {"ftp://github.com/x", R"(update URL must use HTTPS, got "ftp")"},
      {"https://evil.example/x", R"(untrusted update host "evil.example": updates may only be downloaded from GitHub)"},
      {"https://GitHub.com/x", R"(untrusted update host "GitHub.com": updates may only be downloaded from GitHub)"},
      {"https://github.com.evil.example/x",
       R"(untrusted update host "github.com.evil.example": updates may only be downloaded from GitHub)"},
      {"https://evil.example@github.com/x", nullptr},
      {"https://github.com@evil.example/x",
       R"(untrusted update host "evil.example": updates may only be downloaded from GitHub)"},
      {"not a url", "invalid download URL: "},
  };
  for (const auto& c : cases) {
    auto r = validateUpdateURL(c.url);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so r.error() is read only
      // from a failed result.
      EXPECT_TRUE(r) << c.url << ": " << r.error().text();
    } else {
      // ASSERT stops the test on a wrongly accepted address before error() could be read from a
      // success.
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
}

// Query and fragment are cut before the last element is taken, so the slash inside "?sig=a/b"
// doesn't count. An empty path, "..", and the name "extracted" fall back to "update-archive".
TEST(UpdateInstall, ArchiveNameTable) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://github.com/z/z/releases/download/v2/Zavik-linux-amd64.tar.gz", "Zavik-linux-amd64.tar.gz"},
      {"https://objects.githubusercontent.com/x/asset.zip?sig=a/b#frag", "asset.zip"},
      {"https://github.com/", "update-archive"},
      {"https://github.com", "update-archive"},
      {"https://github.com/a/..", "update-archive"},
      {"https://github.com/a/extracted", "update-archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(archiveNameOf(c.url), c.name) << c.url;
}

// Each test gets a fresh directory. mkdtemp rewrites the XXXXXX in place, which is why the
// template is held in a mutable string, and the test aborts if no directory can be made. The
// destructor removes the whole tree, even after a failing test.
struct Dir : ::testing::Test {
  fsys::path dir;
  Dir() {
    std::string t = (fsys::temp_directory_path() / "zv-install-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    dir = t;
  }
  ~Dir() override { fsys::remove_all(dir); }
  // The temporary ofstream is flushed and closed at the end of its statement, before the mode is
  // set.
  void write(const fsys::path& p, const std::string& body, fsys::perms mode = fsys::perms(0755)) {
    std::ofstream(p, std::ios::binary) << body;
    fsys::permissions(p, mode);
  }
  std::string read(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Sorted so that comparisons don't depend on directory order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fsys::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Dir, Sha256OfFiles) {
  write(dir / "abc", "abc");
  write(dir / "empty", "");
  EXPECT_EQ(*sha256File(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256File(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file gives an error rather than the digest of zero bytes.
  EXPECT_FALSE(sha256File(dir / "missing"));
}

// An existing .old file is overwritten with the current program. The new file's 0600 mode is not
// carried over; the result has 0755. Only the three names remain, so no temporary copy beside exe
// is left behind.
TEST_F(Dir, NewExecutableReplacesTheOldOneWhichIsKept) {
  write(dir / "zavik", "old program");
  write(dir / "zavik.old", "older program");
  write(dir / "new", "new program", fsys::perms(0600));
  ASSERT_TRUE(installExecutable(dir / "new", dir / "zavik"));
  EXPECT_EQ(read(dir / "zavik"), "new program");
  EXPECT_EQ(read(dir / "zavik.old"), "old program");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "zavik").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "zavik", "zavik.old"}));
}

// place fails with EXDEV, as a rename across file systems would. exe keeps its contents and no
// temporary copy is left, but the .old file now exists, so the backup is made before the final
// rename is tried.
TEST_F(Dir, AFailedSwapLeavesTheExecutableAsItWas) {
  write(dir / "zavik", "old program");
  write(dir / "new", "new program");
  auto r = installExecutable(dir / "new", dir / "zavik", [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to copy new exe: cannot replace")) << r.error().text();
  EXPECT_EQ(read(dir / "zavik"), "old program");
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "zavik", "zavik.old"}));  // no half-written copy left

  r = installExecutable(dir / "missing", dir / "zavik");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to copy new exe: cannot open")) << r.error().text();
  EXPECT_EQ(read(dir / "zavik"), "old program");
}

// Goes through the registered binding with a one-element JSON array. Validation errors come back
// prefixed "update blocked: ". A scheme-less "//github.com/x" counts as invalid, not as an
// untrusted host.
TEST_F(Dir, AddressesAreRefusedBeforeAnythingIsFetchedOrWritten) {
  TestingShell shell;
  auto app = NewApp(nullptr, nullptr);
  app->shellApp = &shell;
  Bindings b;
  registerAllBindings(b);
  // The pointer from getenv may not survive the setenv below, so its value is copied first.
  const char* previous = std::getenv("TMPDIR");
  std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"", "no download URL provided"},
      {"http://github.com/z/z/releases/download/v2/Zavik-linux-amd64.tar.gz",
       R"(update blocked: update URL must use HTTPS, got "http")"},
      {"https://evil.example/Zavik-linux-amd64.tar.gz",
       R"(update blocked: untrusted update host "evil.example": updates may only be downloaded from GitHub)"},
      {"https://GITHUB.COM/x.tar.gz",
       R"(update blocked: untrusted update host "GITHUB.COM": updates may only be downloaded from GitHub)"},
      {"//github.com/x", "update blocked: invalid download URL: "},
  };
  for (const auto& c : cases) {
    auto r = b.call(*app, "main.App.DownloadAndApplyUpdate", json::encodeText(std::vector<std::string>{c.url}));
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  if (previous) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  // Every refusal happened before any progress event was sent and before anything appeared in the
  // fixture directory.
  EXPECT_TRUE(shell.eventsNamed("update:progress").empty());
  EXPECT_TRUE(names().empty());
}

TEST(UpdateInstall, ProgressRecord) {
  EXPECT_EQ(json::encodeText(UpdateProgress{.phase = "downloading", .percent = 50, .bytesDone = 5, .bytesTotal = 10}),
            R"({"phase":"downloading","percent":50,"bytes_done":5,"bytes_total":10})");
  // error is left out when empty, but zero numbers are still written; -1 passes through as the
  // no-size marker.
  EXPECT_EQ(json::encodeText(UpdateProgress{.phase = "x", .bytesTotal = -1, .error = "e"}),
            R"({"phase":"x","percent":0,"bytes_done":0,"bytes_total":-1,"error":"e"})");
}

}  // namespace
}  // namespace zv::update
