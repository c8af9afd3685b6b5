// Start-up as the program runs it: the App the composition builds renews tokens through the account
// area, and a wired shell gets the main window, the menu, the drop hook and the shutdown hook.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/request.h"
#include "api/testing/api_fixture.h"
#include "core/fs.h"
#include "identity/oauth.h"
#include "shell/testing/testing_shell.h"

using namespace zv;
using zv::testing::envelope;
using zv::testing::RecordedRequest;

// The stored token file holds refresh token r1, and /me answers 401 unless the bearer is "new".
// The call should send /me, then the refresh, then /me again, and the stored tokens and a
// refreshed event should carry the new pair.
TEST(Startup, TheComposedAppRenewsAnExpiredTokenThroughTheAccountArea) {
  test::TempHome home;
  zv::testing::TestServer server;
  auto app = startApp();
  TestingShell shell;
  app->shellApp = &shell;
  app->setApiBase(server.url() + "/api/v1");
  // The renewal reads the refresh token from this file, so it must exist before the call.
  std::filesystem::create_directories(home.configDir());
  std::ofstream(home.tokenFile()) << R"({"access_token":"old","refresh_token":"r1"})";

  server.on("GET", "/api/v1/me", [](const RecordedRequest& r) {
    if (r.header("Authorization") == "Bearer new") return envelope(R"({"id":"u1"})");
    return zv::testing::apiError(401, "UNAUTHORIZED", "Token expired");
  });
  server.on("POST", "/api/v1/auth/refresh",
            envelope(R"({"user":{"id":"u1"},"tokens":{"access_token":"new","refresh_token":"r2"}})"));

  auto r = api::get(*app, "/me", "old");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, R"({"id":"u1"})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].target, "/api/v1/auth/refresh");
  // A value of r1 shows the refresh used the stored token, not one kept in memory.
  EXPECT_EQ(reqs[1].body, R"({"refresh_token":"r1"})");  // the stored refresh token
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer new");
  auto stored = fs::readFile(home.tokenFile());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, R"({"access_token":"new","refresh_token":"r2"})");
  auto events = shell.eventsNamed("auth:token-refreshed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"access_token":"new","refresh_token":"r2"})");
  // shell is destroyed before app, so the App must not keep pointing at it.
  app->shellApp = nullptr;
}

TEST(Startup, WiredShellHasTheSplashWindowMenuDropHookAndShutdownHook) {
  test::TempHome home;
  auto app = startApp();
  TestingShell shell;
  wireShell(*app, shell);

  EXPECT_EQ(app->shellApp, &shell);
  auto main = shell.windowNamed("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(app->window, main);
  // The main window is created hidden, 600 wide and frameless.
  EXPECT_FALSE(main->visible());
  EXPECT_EQ(main->options().width, 600);
  EXPECT_TRUE(main->options().frameless);

  std::vector<std::string> menus;
  for (const auto& s : shell.menu().submenus) menus.push_back(s.label);
  EXPECT_EQ(menus, (std::vector<std::string>{"zavik", "Edit", "Developer"}));

  // A drop on the window reaches the UI as one drive:files-dropped event listing the paths.
  main->dropFiles({"/tmp/a.txt"});
  ASSERT_EQ(shell.eventsNamed("drive:files-dropped").size(), 1u);
  EXPECT_EQ(shell.eventsNamed("drive:files-dropped")[0].payload, R"({"filenames":["/tmp/a.txt"]})");

  // The shutdown hook ends a pending browser sign-in.
  ASSERT_TRUE(StartOAuthLogin(*app, "google"));
  {
    // oauthServer is read under oauthMu.
    std::lock_guard lock(app->oauthMu);
    EXPECT_TRUE(app->oauthServer);
  }
  // The test expects run to return after this quit and to have called the shutdown hook, which
  // cancels the pending sign-in and clears oauthServer.
  shell.quit();
  ASSERT_TRUE(shell.run());
  std::lock_guard lock(app->oauthMu);
  EXPECT_FALSE(app->oauthServer);
}
