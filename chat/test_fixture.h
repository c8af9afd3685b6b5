#pragma once
// Integration fixture for the chat bindings: a fresh HOME, an App wired to the testing shell and a
// loopback platform server under /api/v1, and a runner for tables of binding calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/testsupport/test_server.h"
#include "host/app.h"
#include "host/bindings.h"
#include "shell/testing/testing_shell.h"

namespace zv::chattest {

// HOME points at an empty directory, so a 401 can never read or renew real stored tokens.
struct TempHome {
  std::string home;
  std::optional<std::string> previous;
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-chat-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    if (const char* h = std::getenv("HOME")) previous = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~TempHome() {
    if (previous) ::setenv("HOME", previous->c_str(), 1);
    else ::unsetenv("HOME");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

// One binding call against one scripted reply, and everything the UI and the server should see.
struct Case {
  std::string label;
  std::string binding;
  std::string args;  // the JSON argument array, as the UI sends it
  // Scripted reply for method + path (no query).
  std::string method;
  std::string path;
  zv::testing::Reply reply;
  // Expected request: target under /api/v1 (query included) and exact body bytes ("" = no body).
  std::string target;
  std::string body;
  // Expected JSON result, or "ERROR: " followed by the error text.
  std::string want;
  // The binding's log lines as "LEVEL message" (the request layer's HTTP and DEBUG lines are left out).
  std::vector<std::string> logs;
  // Extra request headers that must be present with these values.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // False when the call must fail before anything is sent.
  bool sends = true;
};

struct ChatFixture : TempHome, ::testing::Test {
  zv::testing::TestServer server;
  TestingShell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings bindings;

  ChatFixture() {
    app->shellApp = &shell;
    app->setApiBase(server.url() + "/api/v1");
    registerAllBindings(bindings);
  }

  std::string call(std::string_view name, std::string_view args) {
    auto r = bindings.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }

  std::vector<std::string> logLines(bool withHttp = false) const {
    std::vector<std::string> out;
    for (const auto& e : app->logs())
      if (withHttp || (e.level != "HTTP" && e.level != "DEBUG")) out.push_back(e.level + " " + e.message);
    return out;
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.label + " (" + c.binding + ")");
    app->clearLogs();
    server.clearRequests();
    if (!c.method.empty()) server.on(c.method, "/api/v1" + c.path, c.reply);
    EXPECT_EQ(call(c.binding, c.args), c.want);
    auto reqs = server.requests();
    if (!c.sends) {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      const auto& r = reqs[0];
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.target, "/api/v1" + c.target);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
    }
    EXPECT_EQ(logLines(), c.logs);
  }

  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) run(c);
  }
};

}  // namespace zv::chattest
