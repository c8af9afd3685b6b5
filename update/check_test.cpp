// The update check against a loopback release service, the version rules and the asset choice as
// tables, the periodic task, and the two bindings that open outside addresses.
#include "update/check.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/testsupport/test_server.h"
#include "desktop/background.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/testing/testing_shell.h"
#include "update/version.h"

namespace zv::update {
namespace {

// "1.2.3" against "1.2.4-rc1" is newer because 3 < 4 decides before the suffix matters. "V3.0.0"
// and "garbage" both parse as 0 in their first part. The oversized third part saturates to
// INT64_MAX, which is larger than 0.
TEST(UpdateVersion, NewerTable) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  } cases[] = {
      {"1.0.0", "1.0.1", true},       {"1.0.1", "1.0.0", false},
      {"1.4.0", "1.4.0", false},      {"1.9.9", "1.10.0", true},
      {"1.10.0", "1.9.9", false},     {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},        {"1.2.3.1", "1.2.3.9", false},
      {"1.2.3", "1.2.3-beta", false}, {"1.2.3-beta", "1.2.3", false},
      {"1.2.3", "1.2.4-rc1", true},   {"dev", "99.0.0", false},
      {"", "1.0.0", false},           {"1", "2", true},
      {"2.0.0", "V3.0.0", false},     {"0.9.0", "V3.0.0", false},
      {"1.0.0", "garbage", false},    {"1.0.0", "1.0.99999999999999999999999", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNewerVersion(c.current, c.latest), c.newer) << c.current << " vs " << c.latest;
}

TEST(UpdateVersion, PartTable) {
  struct Case {
    const char* part;
    int64_t n;
  } cases[] = {{"3", 3}, {"3-beta", 3}, {"rc1", 0}, {"", 0}, {"012", 12}, {"99999999999999999999", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parseVersionPart(c.part), c.n) << c.part;
}

// programVersion() must equal the build-time ZAVIK_VERSION macro.
TEST(UpdateVersion, BuildVersionIsTheProgramsVersion) { EXPECT_EQ(programVersion(), ZAVIK_VERSION); }

TEST(UpdateAssets, ChoiceTable) {
  const std::vector<ReleaseAsset> all = {
      {"Zavik-windows-amd64.zip", "w"}, {"zavik-LINUX-x86_64.tgz", "l2"},           {"Zavik-linux-amd64.tar.gz", "l"},
      {"Zavik-darwin-arm64.zip", "d"},  {"Zavik-linux-amd64.tar.gz.sha256", "sum"},
  };
  struct Case {
    std::vector<ReleaseAsset> assets;
    const char* os;
    const char* arch;
    const char* url;
  } cases[] = {
      {all, "linux", "amd64", "l"},                                   // exact name wins over earlier loose ones
      {all, "linux", "arm64", "l2"},                                  // second pass: first name holding "linux"
      {all, "windows", "amd64", "w"},                                 //
      {all, "darwin", "amd64", "d"},                                  //
      {{{"Zavik-WINDOWS-x64.zip", "w2"}}, "windows", "amd64", "w2"},  // any letter case
      {{{"notes.txt", "n"}}, "linux", "amd64", ""},                   // nothing fits
      {all, "plan9", "amd64", ""},                                    // unknown system
      {{}, "linux", "amd64", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findAssetURL(c.assets, c.os, c.arch), c.url) << c.os << "/" << c.arch;
  EXPECT_EQ(expectedAssetName("linux", "amd64"), "Zavik-linux-amd64.tar.gz");
  EXPECT_EQ(expectedAssetName("plan9", "amd64"), "");
}

// The testing shell records emitted events and opened addresses, and the app is pointed at it.
// opts() aims the check at the loopback server with a fixed linux/amd64, so results do not depend
// on the build host.
struct CheckFixture : ::testing::Test {
  TestingShell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  testing::TestServer server;
  CheckFixture() { app->shellApp = &shell; }
  CheckOptions opts(std::string version) {
    return {.url = server.url() + "/repos/zavik/zavik/releases/latest",
            .version = std::move(version),
            .os = "linux",
            .arch = "amd64"};
  }
  // The default assets hold one linux amd64 tarball, the URL every ReleasesTable case expects. The
  // reply body is built around the tag, which also forms html_url.
  void release(std::string tag, std::string assets = R"([{"name":"Zavik-linux-amd64.tar.gz",
      "browser_download_url":"https://github.com/zavik/zavik/releases/download/v9/Zavik-linux-amd64.tar.gz"}])") {
    server.on("GET", "/repos/zavik/zavik/releases/latest",
              testing::Reply{
                  .body = R"({"tag_name":")" + tag + R"(","html_url":"https://github.com/zavik/zavik/releases/)" + tag +
                          R"(","published_at":"2026-12-01T10:00:00Z","draft":false,"assets":)" + assets + "}"});
  }
  // Collects the INFO messages in order, so the tests can index the check's log lines.
  std::vector<std::string> infoLines() const {
    std::vector<std::string> out;
    for (const auto& e : app->logs())
      if (e.level == "INFO") out.push_back(e.message);
    return out;
  }
};

// Each check logs two INFO lines, so index 0 is the first check's "Checking…", index 1 its "Update
// available", index 2 the second check's "Checking…", and index 3 its "up to date". server.last()
// is the fourth request, for program "dev", which is why the User-Agent ends in "/dev".
TEST_F(CheckFixture, ReleasesTable) {
  const std::string linuxUrl = "https://github.com/zavik/zavik/releases/download/v9/Zavik-linux-amd64.tar.gz";
  struct Case {
    const char* program;
    const char* tag;
    bool available;
    const char* current;
    const char* latest;
  } cases[] = {
      {"1.2.0", "v1.3.0", true, "1.2.0", "1.3.0"},    // newer
      {"1.3.0", "v1.3.0", false, "1.3.0", "1.3.0"},   // same
      {"v1.4.0", "v1.3.0", false, "1.4.0", "1.3.0"},  // older, program version with its own "v"
      {"dev", "v99.0.0", false, "dev", "99.0.0"},     // a development build never reports one
  };
  for (const auto& c : cases) {
    release(c.tag);
    auto info = checkForUpdate(*app, opts(c.program));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->updateAvailable, c.available) << c.program << " vs " << c.tag;
    EXPECT_EQ(info->currentVersion, c.current);
    EXPECT_EQ(info->latestVersion, c.latest);
    EXPECT_EQ(info->downloadURL, linuxUrl);
    EXPECT_EQ(info->releaseURL, std::string("https://github.com/zavik/zavik/releases/") + c.tag);
    EXPECT_EQ(info->publishedAt, "2026-12-01T10:00:00Z");
  }
  auto req = server.last();
  EXPECT_EQ(req.header("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(req.header("User-Agent"), "Zavik-Desktop/dev");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  auto lines = infoLines();
  EXPECT_EQ(lines.front(), "Checking for updates (current: 1.2.0)");
  EXPECT_EQ(lines[1], "Update available: 1.2.0 → 1.3.0");
  EXPECT_EQ(lines[3], "App is up to date");
}

// The only asset is for windows, so downloadURL is empty but the update is still reported. The
// encoded JSON also pins the field names and their order from recordFields.
TEST_F(CheckFixture, NoFittingAssetStillReportsTheUpdate) {
  release("v2.0.0", R"([{"name":"Zavik-windows-amd64.zip","browser_download_url":"https://github.com/w.zip"}])");
  auto info = checkForUpdate(*app, opts("1.0.0"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->updateAvailable);
  EXPECT_EQ(info->downloadURL, "");
  EXPECT_EQ(json::encodeText(*info),
            R"({"current_version":"1.0.0","latest_version":"2.0.0","update_available":true,"download_url":"",)"
            R"("release_url":"https://github.com/zavik/zavik/releases/v2.0.0","published_at":"2026-12-01T10:00:00Z"})");
}

// 403 and 404 fail on the status before any decoding. The other bodies reach the decoder and fail
// there: HTML, a number where tag_name needs a string, an object where assets needs a list, and an
// empty body.
TEST_F(CheckFixture, FailuresTable) {
  struct Case {
    testing::Reply reply;
    const char* error;
  } cases[] = {
      {{.status = 403, .body = R"({"message":"rate limited"})"}, "GitHub API returned status 403"},
      {{.status = 404, .body = "{}"}, "GitHub API returned status 404"},
      {{.body = "<html>not json"}, "failed to parse release info: "},
      {{.body = R"({"tag_name":12})"}, "failed to parse release info: "},
      {{.body = R"({"tag_name":"v2","assets":{"name":"x"}})"}, "failed to parse release info: "},
      {{.body = ""}, "failed to parse release info: "},
  };
  for (const auto& c : cases) {
    server.on("GET", "/repos/zavik/zavik/releases/latest", c.reply);
    auto info = checkForUpdate(*app, opts("1.0.0"));
    ASSERT_FALSE(info) << c.reply.body;
    EXPECT_TRUE(info.error().text().starts_with(c.error)) << info.error().text();
  }
}

// A reply delayed 1500 ms against a 200 ms timeout, and a connect to port 1 on loopback, both
// surface as transport errors with the same prefix.
TEST_F(CheckFixture, TransportFailureAndTimeout) {
  server.on("GET", "/slow", testing::Reply{.body = "{}", .delay = std::chrono::milliseconds(1500)});
  auto o = opts("1.0.0");
  o.url = server.url() + "/slow";
  o.timeout = std::chrono::milliseconds(200);
  auto info = checkForUpdate(*app, o);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with("failed to check for updates: ")) << info.error().text();
  o.url = "http://127.0.0.1:1/latest";
  info = checkForUpdate(*app, o);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().text().starts_with("failed to check for updates: ")) << info.error().text();
}

// One task for the whole binary: shutdown, which ends it, cannot be undone in this process.
TEST_F(CheckFixture, PeriodicTaskIsQuietWithoutUpdateAndEmitsEachTimeOneIsFound) {
  // The variable is cleared for the start and set again right after it; backgroundCheckDisabled is
  // read only when the task starts, so the running task keeps going.
  release("v1.0.0");
  ::unsetenv("ZAVIK_NO_UPDATE_CHECK");
  startUpdateCheckTask(*app, std::chrono::milliseconds(1), std::chrono::milliseconds(30), opts("1.0.0"));
  ::setenv("ZAVIK_NO_UPDATE_CHECK", "1", 1);
  // Waits up to 100 × 20 ms = 2 s for three requests at 30 ms spacing. Program 1.0.0 against tag
  // v1.0.0 is equal, so no event may appear.
  for (int i = 0; i < 100 && server.count("GET", "/repos/zavik/zavik/releases/latest") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(server.count("GET", "/repos/zavik/zavik/releases/latest"), 3u);
  EXPECT_TRUE(shell.eventsNamed("update:available").empty());

  // Once the reply says v2.0.0, every round emits. Two events with identical payloads show that
  // the task emits each time, not once.
  release("v2.0.0");
  for (int i = 0; i < 100 && shell.eventsNamed("update:available").size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto events = shell.eventsNamed("update:available");
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events[0].payload.find(R"("latest_version":"2.0.0","update_available":true)"), std::string::npos);
  EXPECT_EQ(events[0].payload, events[1].payload);
  // shutdown makes sleepFor return false, which ends the loop, and it must finish within 5 s.
  EXPECT_TRUE(background::shutdown(std::chrono::seconds(5)));
}

// With the switch set to "1", startUpdateCheckTask returns at once: no request reaches the server
// within 100 ms, and the last INFO line is the switch-off message.
TEST_F(CheckFixture, EnvironmentSwitchesTheBackgroundCheckOff) {
  struct Case {
    const char* value;
    bool off;
  } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    ::setenv("ZAVIK_NO_UPDATE_CHECK", c.value, 1);
    EXPECT_EQ(backgroundCheckDisabled(), c.off) << c.value;
  }
  ::unsetenv("ZAVIK_NO_UPDATE_CHECK");
  EXPECT_FALSE(backgroundCheckDisabled());
  ::setenv("ZAVIK_NO_UPDATE_CHECK", "1", 1);
  release("v2.0.0");
  startUpdateCheckTask(*app, std::chrono::milliseconds(1), std::chrono::milliseconds(1), opts("0.1.0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.count("GET", "/repos/zavik/zavik/releases/latest"), 0u);
  EXPECT_EQ(infoLines().back(), "Background update check switched off (ZAVIK_NO_UPDATE_CHECK)");
}

// Both openers go through the real bindings with a shell present, so any refusal comes from the
// address check, and its message must start with "cannot open browser: ". The count of opened
// addresses grows only for the web and mail cases.
TEST(UpdateBindings, OpenOnlyWebAndMailAddresses) {
  TestingShell shell;
  auto app = NewApp(nullptr, nullptr);
  app->shellApp = &shell;
  Bindings b;
  registerAllBindings(b);
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://github.com/zavik/zavik/releases/v2", true},
      {"http://example.org/a?b=c", true},
      {"mailto:someone@example.org", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"/relative/path", false},
      {"https://exa mple.org/\n", false},
      {"", false},
  };
  for (const char* name : {"OpenExternalURL", "OpenDownloadURL"}) {
    for (const auto& c : cases) {
      auto before = shell.openedURLs().size();
      auto r = b.call(*app, std::string("main.App.") + name, json::encodeText(std::vector<std::string>{c.url}));
      EXPECT_EQ(bool(r), c.opened) << name << " " << c.url;
      EXPECT_EQ(shell.openedURLs().size(), before + (c.opened ? 1 : 0)) << name << " " << c.url;
      if (!c.opened && !r) {
        EXPECT_TRUE(r.error().text().starts_with("cannot open browser: ")) << r.error().text();
      }
    }
  }
  auto version = b.call(*app, "main.App.GetCurrentVersion", "[]");
  ASSERT_TRUE(version);
  // GetCurrentVersion's result comes back JSON-encoded, hence the surrounding quotes.
  EXPECT_EQ(*version, std::string("\"") + ZAVIK_VERSION + "\"");
}

}  // namespace
}  // namespace zv::update
