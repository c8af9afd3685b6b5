#pragma once
// Test fixtures for the request layer and the identity unit: a fresh HOME per test, an App wired to
// the recording shell, and a loopback platform server under /api/v1.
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
#include "shell/testing/testing_shell.h"

namespace zv::test {

// Points HOME at a new empty directory for the fixture's lifetime.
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
  struct stat st{};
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

}  // namespace zv::test
