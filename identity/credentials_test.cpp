/*
 * Exercises the credential store both through the host bindings and directly. Each HostFixture
 * gives a home directory that configDir() resolves under, an App with a log, and f.call, which
 * runs a named binding with JSON arguments and returns its JSON result or an "ERROR: ..." text.
 * The tests check the bytes and modes that are written, how each kind of token file decodes, which
 * failures are logged and which are only returned, how configDir settles between .zv and .dalvo,
 * and that concurrent saves and loads keep every read a whole, matching pair.
 */
#include "identity/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "api/testing/api_fixture.h"
#include "core/fs.h"

using namespace zv;
namespace stdfs = std::filesystem;

namespace {

using Fixture = zv::test::HostFixture;
using zv::test::modeOf;

// Returns the text "<missing>" instead of failing, so an absent file shows up as a plain mismatch
// in EXPECT_EQ.
std::string readText(const std::string& path) {
  auto r = fs::readFile(path);
  return r ? *r : "<missing>";
}

// Creates the parent directories first, so a test can place a file before the store has made its
// config dir. This write bypasses the store's atomic write.
void writeText(const std::string& path, std::string_view content) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

// A single save must produce the compact JSON pair, a 0700 directory and a 0600 file, and exactly
// one log line each for the save and the load.
TEST(Credentials, SavedTokensAreCompactOwnerOnlyAndReadBack) {
  Fixture f;
  EXPECT_EQ(f.call("SaveTokens", R"(["acc.ess","ref/resh"])"), "null");
  EXPECT_EQ(readText(f.tokenFile()), R"({"access_token":"acc.ess","refresh_token":"ref/resh"})");
  EXPECT_EQ(modeOf(f.configDir()), 0700u);
  EXPECT_EQ(modeOf(f.tokenFile()), 0600u);
  EXPECT_EQ(f.call("LoadTokens"), R"({"access_token":"acc.ess","refresh_token":"ref/resh"})");
  EXPECT_EQ(f.logLines(), (std::vector<std::string>{"INFO Tokens saved to disk", "INFO Tokens loaded from disk"}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(f.configDir()), stdfs::directory_iterator()), 1);

  // A replaced file is owner-only too, whatever the earlier one was.
  stdfs::permissions(f.tokenFile(), stdfs::perms(0644));
  // The save replaces the 0644 file, and the mode comes back as 0600.
  EXPECT_EQ(f.call("SaveTokens", R"(["a2","r2"])"), "null");
  EXPECT_EQ(modeOf(f.tokenFile()), 0600u);
  EXPECT_EQ(readText(f.tokenFile()), R"({"access_token":"a2","refresh_token":"r2"})");
}

// The first block points HOME two levels below an existing directory, so makeDirs must create a, b
// and .zv, each 0700. The second block pre-creates .zv at 0755 and checks that a save leaves that
// mode alone.
TEST(Credentials, DirectoriesAreCreatedOwnerOnlyAndExistingOnesKeepTheirMode) {
  {
    Fixture f;
    std::string nested = f.home + "/a/b";
    ::setenv("HOME", nested.c_str(), 1);
    ASSERT_EQ(f.call("SaveTokens", R"(["a","r"])"), "null");
    EXPECT_EQ(modeOf(f.home + "/a"), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(nested + "/.zv"), 0700u);
    EXPECT_EQ(readText(nested + "/.zv/tokens.json"), R"({"access_token":"a","refresh_token":"r"})");
  }
  {
    Fixture f;
    stdfs::create_directory(f.configDir());
    stdfs::permissions(f.configDir(), stdfs::perms(0755));
    ASSERT_EQ(f.call("SaveDeviceId", R"(["d"])"), "null");
    EXPECT_EQ(modeOf(f.configDir()), 0755u);
  }
}

// Three cases load as none with no log line: no file, two empty tokens, and a JSON null (which
// must decode to the empty pair, since it is not an error). A missing or null field decodes as
// empty, key order and extra fields are ignored, and the reply is re-encoded compactly.
TEST(Credentials, LoadTokensCases) {
  struct Case {
    std::optional<std::string> file;  // none: no token file
    std::string want;
    bool logsLoaded;
  } cases[] = {
      {std::nullopt, "null", false},
      {R"({"access_token":"","refresh_token":""})", "null", false},
      {"null", "null", false},
      {R"({"refresh_token":"r"})", R"({"access_token":"","refresh_token":"r"})", true},
      {R"({ "refresh_token" : "r", "access_token":"a", "extra": [1, {"x": null}] })",
       R"({"access_token":"a","refresh_token":"r"})", true},
      {R"({"access_token":null,"refresh_token":"r"})", R"({"access_token":"","refresh_token":"r"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    Fixture f;
    if (c.file) writeText(f.tokenFile(), *c.file);
    EXPECT_EQ(f.call("LoadTokens"), c.want);
    EXPECT_EQ(f.logLines(),
              c.logsLoaded ? std::vector<std::string>{"INFO Tokens loaded from disk"} : std::vector<std::string>{});
  }
}

// An empty file, invalid JSON, a wrong field type, an array and trailing text all fail to decode.
// LoadTokens returns the error before it reaches its only log line.
TEST(Credentials, UnreadableTokenFilesAreErrorsWithoutALogLine) {
  for (std::string content : {"", "not json", R"({"access_token":1})", R"(["a","r"])", R"({"access_token":"a"} x)"}) {
    SCOPED_TRACE(content);
    Fixture f;
    writeText(f.tokenFile(), content);
    auto r = LoadTokens(*f.app);
    EXPECT_FALSE(r);
    EXPECT_TRUE(f.logLines().empty());
  }
  // A directory at the token path makes the read itself fail, and the binding reports "ERROR: read
  // <path>: " followed by the system message.
  Fixture f;
  stdfs::create_directories(f.tokenFile());
  EXPECT_EQ(f.call("LoadTokens").rfind("ERROR: read " + f.tokenFile() + ": ", 0), 0u) << f.call("LoadTokens");
}

// Two empty tokens are still written to disk, but LoadTokens treats that pair as no tokens.
TEST(Credentials, EmptyTokensAreWrittenAndReadAsNone) {
  Fixture f;
  EXPECT_EQ(f.call("SaveTokens", R"(["",""])"), "null");
  EXPECT_EQ(readText(f.tokenFile()), R"({"access_token":"","refresh_token":""})");
  EXPECT_EQ(f.call("LoadTokens"), "null");
}

// The second clear also succeeds, because removeIfExists ignores ENOENT, and each clear logs its
// own line.
TEST(Credentials, ClearTokens) {
  Fixture f;
  ASSERT_EQ(f.call("SaveTokens", R"(["a","r"])"), "null");
  f.app->clearLogs();
  EXPECT_EQ(f.call("ClearTokens"), "null");
  EXPECT_EQ(f.call("ClearTokens"), "null");
  EXPECT_FALSE(stdfs::exists(f.tokenFile()));
  EXPECT_EQ(f.logLines(), (std::vector<std::string>{"INFO Tokens cleared from disk", "INFO Tokens cleared from disk"}));

  // A removal that fails is returned, not logged.
  f.app->clearLogs();
  // A non-empty directory at the token path makes unlink fail with an error other than ENOENT.
  // ClearTokens returns that error before its log line.
  stdfs::create_directories(f.tokenFile() + "/inner");
  EXPECT_TRUE(f.call("ClearTokens").starts_with("ERROR: remove " + f.tokenFile() + ": "));
  EXPECT_TRUE(f.logLines().empty());
}

// A regular file at the config path makes makeDirs stop with ENOTDIR. SaveTokens logs the message
// without its "ERROR: " prefix (substr(7) strips it), and SaveDeviceId returns the same error
// silently.
TEST(Credentials, SaveFailuresAreLoggedAndReturned) {
  {
    Fixture f;
    writeText(f.configDir(), "a file where the directory should be");
    auto r = f.call("SaveTokens", R"(["a","r"])");
    EXPECT_EQ(r, "ERROR: mkdir " + f.configDir() + ": Not a directory");
    EXPECT_EQ(f.logLines(), std::vector<std::string>{"ERROR Failed to create config dir: " + r.substr(7)});
    EXPECT_EQ(f.call("SaveDeviceId", R"(["d"])"), r);
    EXPECT_EQ(f.logLines().size(), 1u);  // the device identifier logs nothing
  }
  {
    Fixture f;
    // With a non-empty directory at the token path, the atomic write's final rename cannot replace
    // it.
    stdfs::create_directories(f.tokenFile() + "/inner");
    auto r = f.call("SaveTokens", R"(["a","r"])");
    ASSERT_TRUE(r.starts_with("ERROR: rename " + f.tokenFile() + ": ")) << r;
    EXPECT_EQ(f.logLines(), std::vector<std::string>{"ERROR Failed to save tokens: " + r.substr(7)});
  }
}

// The device identifier is stored exactly as given, with no JSON wrapping, as a 0600 file in a
// 0700 dir. Clearing twice and loading again gives the empty string, and no call logs.
TEST(Credentials, DeviceIdIsStoredByteForByteWithoutLogging) {
  Fixture f;
  EXPECT_EQ(f.call("LoadDeviceId"), R"("")");
  EXPECT_EQ(f.call("SaveDeviceId", R"(["dev-1 \u00e9\n"])"), "null");
  EXPECT_EQ(readText(f.configDir() + "/device_id"), "dev-1 \xc3\xa9\n");
  EXPECT_EQ(modeOf(f.configDir() + "/device_id"), 0600u);
  EXPECT_EQ(modeOf(f.configDir()), 0700u);
  EXPECT_EQ(f.call("LoadDeviceId"), R"("dev-1 é\n")");
  EXPECT_EQ(f.call("ClearDeviceId"), "null");
  EXPECT_EQ(f.call("ClearDeviceId"), "null");
  EXPECT_EQ(f.call("LoadDeviceId"), R"("")");
  EXPECT_TRUE(f.logLines().empty());

  // A directory at the device id path is a read error, not an absent identifier.
  stdfs::create_directories(f.configDir() + "/device_id");
  EXPECT_TRUE(f.call("LoadDeviceId").starts_with("ERROR: read "));
}

TEST(ConfigDir, UnknownHomeIsRelative) { EXPECT_EQ(configDirFor(""), ".zv"); }

// Each case places tokens under .dalvo, .zv, both or neither. It checks which directory configDir
// settles on, whether .dalvo survives, and what LoadTokens then reads.
TEST(ConfigDir, LegacyDirectoryMove) {
  const std::string legacyTokens = R"({"access_token":"la","refresh_token":"lr"})";
  const std::string newTokens = R"({"access_token":"na","refresh_token":"nr"})";
  struct Case {
    std::string name;
    std::function<void(const std::string& home)> setup;
    std::string wantDir;  // relative to home
    bool legacyRemains;
    std::string wantLoad;
  } cases[] = {
      {"only legacy: moved", [&](const std::string& h) { writeText(h + "/.dalvo/tokens.json", legacyTokens); }, "/.zv",
       false, R"({"access_token":"la","refresh_token":"lr"})"},
      {"both: the new one, legacy untouched",
       [&](const std::string& h) {
         writeText(h + "/.dalvo/tokens.json", legacyTokens);
         writeText(h + "/.zv/tokens.json", newTokens);
       },
       "/.zv", true, R"({"access_token":"na","refresh_token":"nr"})"},
      {"neither", [](const std::string&) {}, "/.zv", false, "null"},
      {"new path cannot be inspected: legacy stays",
       [&](const std::string& h) {
         // stat of .zv fails with ELOOP rather than ENOENT, so configDirFor returns .zv without
         // attempting the rename, and reading through the loop then fails.
         writeText(h + "/.dalvo/tokens.json", legacyTokens);
         stdfs::create_symlink(h + "/.zv", h + "/.zv");  // a loop: stat fails with ELOOP
       },
       "/.zv", true, "ERROR"},
      {"move fails: keep working in legacy",
       [&](const std::string& h) {
         // stat reports ENOENT for the dangling link, so the rename is tried and fails. stat still
         // fails afterwards, so configDirFor falls back to .dalvo.
         writeText(h + "/.dalvo/tokens.json", legacyTokens);
         stdfs::create_symlink(h + "/nowhere", h + "/.zv");  // absent to stat, yet a directory cannot replace it
       },
       "/.dalvo", true, R"({"access_token":"la","refresh_token":"lr"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f.home);
    // configDir is recomputed on every call, so this first call is the one that performs any move.
    EXPECT_EQ(configDir(), f.home + c.wantDir);
    EXPECT_EQ(stdfs::exists(f.home + "/.dalvo/tokens.json"), c.legacyRemains);
    auto got = f.call("LoadTokens");
    // Error texts vary by system, so any error collapses to "ERROR" for the comparison.
    EXPECT_EQ(got.starts_with("ERROR") ? "ERROR" : got, c.wantLoad);
    if (c.legacyRemains) {
      EXPECT_EQ(readText(f.home + "/.dalvo/tokens.json"), legacyTokens);
    }
  }
}

// Eight threads load at once while only .dalvo exists. moveMu lets exactly one of them rename. A
// thread waiting on the lock then finds .zv present, and a later thread no longer finds .dalvo, so
// every load reads the moved tokens.
TEST(ConfigDir, ConcurrentFirstCallsAllFindTheMovedDirectory) {
  Fixture f;
  writeText(f.home + "/.dalvo/tokens.json", R"({"access_token":"la","refresh_token":"lr"})");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto t = LoadTokens(*f.app);
      if (t && *t && (*t)->refreshToken == "lr") ++found;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found, 8);
  EXPECT_FALSE(stdfs::exists(f.home + "/.dalvo"));
}

// Eight writers each save 50 distinct matching pairs while one reader loops over a raw file read
// and LoadTokens. Any decode failure, mismatched pair, failed save or failed load counts as bad.
TEST(Credentials, ConcurrentSavesNeverLeaveATornFile) {
  Fixture f;
  f.app->shellApp = nullptr;  // thousands of log events are not the point here
  constexpr int kWriters = 8, kEach = 50;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  // Keeps the first offending value for the failure message.
  std::string firstBad;
  std::mutex badMu;

  // Every written pair is ("a-W-I", "r-W-I"); a read must parse and hold one matching pair.
  auto check = [&](const StoredTokens& t) {
    // This holds only when both tokens carry the same W-I suffix, so a pair mixed from two saves
    // fails it.
    if (t.accessToken.size() < 3 || t.accessToken.substr(0, 2) != "a-" ||
        t.refreshToken != "r-" + t.accessToken.substr(2)) {
      ++bad;
      std::lock_guard lock(badMu);
      if (firstBad.empty()) firstBad = t.accessToken + " / " + t.refreshToken;
    }
  };
  std::thread reader([&] {
    while (!done) {
      // The raw read takes no lock. Before the first save the file is absent and the iteration
      // skips it.
      auto content = fs::readFile(f.tokenFile());
      if (content) {
        auto t = json::decodeText<StoredTokens>(*content);
        ++reads;
        if (!t) {
          ++bad;
          std::lock_guard lock(badMu);
          if (firstBad.empty()) firstBad = *content;
        } else {
          check(*t);
        }
      }
      // Before the first save LoadTokens returns none, which is skipped; an error counts as bad.
      if (auto loaded = LoadTokens(*f.app); loaded && *loaded) check(**loaded);
      else if (!loaded) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(w) + "-" + std::to_string(i);
        if (!SaveTokens(*f.app, "a-" + id, "r-" + id)) ++bad;
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(bad, 0) << firstBad;
  EXPECT_GT(reads, 0);
  auto last = LoadTokens(*f.app);
  ASSERT_TRUE(last && *last);
  check(**last);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(modeOf(f.tokenFile()), 0600u);
  // Only the token file remains, so no temporary file was left behind by any of the 400 saves.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(f.configDir()), stdfs::directory_iterator()), 1);
}
