#pragma once
// Test fixtures for the request layer and the binding units built on it: a fresh HOME per test, an App
// wired to the recording shell with the token renewal installed as start-up installs it, a loopback
// platform server under /api/v1, and a runner for tables of binding calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testsupport/test_server.h"
#include "host/app.h"
#include "host/bindings.h"
#include "identity/account.h"
#include "shell/testing/testing_shell.h"

namespace zv::test {

// Points HOME at a new empty directory for the fixture's lifetime, so a 401 can never read or renew
// real stored tokens.
struct TempHome {
  std::string home;
  std::optional<std::string> previous;
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-home-XXXXXX").string();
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
  std::string configDir() const { return home + "/.zv"; }
  std::string tokenFile() const { return configDir() + "/tokens.json"; }
};

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The App and the recording shell, without a server.
struct HostFixture : TempHome {
  TestingShell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings bindings;

  HostFixture() {
    app->shellApp = &shell;
    installTokenRefresh(*app);
    registerAllBindings(bindings);
  }
  // The JSON text of the binding's result, or "ERROR: " and the error text.
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = bindings.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }

  // Every log entry as "LEVEL message", oldest first.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& e : app->logs()) out.push_back(e.level + " " + e.message);
    return out;
  }
  // The binding's own lines: the request layer's HTTP and DEBUG lines left out.
  std::vector<std::string> bindingLogLines() const {
    std::vector<std::string> out;
    for (const auto& e : app->logs())
      if (e.level != "HTTP" && e.level != "DEBUG") out.push_back(e.level + " " + e.message);
    return out;
  }
  bool logged(std::string_view line) const {
    for (const auto& l : logLines())
      if (l == line) return true;
    return false;
  }
  size_t countLogged(std::string_view line) const {
    size_t n = 0;
    for (const auto& l : logLines()) n += (l == line);
    return n;
  }
  bool anyLogContains(std::string_view needle) const {
    for (const auto& l : logLines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// A loopback platform server under /api/v1 in front of the App.
struct ApiFixture : HostFixture {
  zv::testing::TestServer server;

  ApiFixture() {
    // Stopping a server whose accept loop has not started yet would wait forever, so the fixture
    // waits for its first answer.
    http::Client probe;
    for (int i = 0; i < 200; ++i) {
      if (probe.send(http::Request{.method = "GET", .url = server.url() + "/__ready"})) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.clearRequests();
    app->setApiBase(server.url() + "/api/v1");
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

// GoogleTest fixture for tables of authenticated binding calls (token "tok").
struct BindingFixture : ApiFixture, ::testing::Test {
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
    EXPECT_EQ(bindingLogLines(), c.logs);
  }

  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) run(c);
  }
};

}  // namespace zv::test
