#pragma once
// Test fixture for uploads and downloads that bypass the request layer: a fresh HOME with a folder for
// the files the test writes, an App wired to the recording shell with the token renewal installed as
// start-up installs it, and a loopback server that keeps each request's body exactly as it arrived.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/testing/api_fixture.h"
#include "chat/testing/capture_server.h"

namespace zv::test {

struct UploadFixture : TempHome, ::testing::Test {
  zv::testing::CaptureServer server;
  TestingShell shell;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings bindings;
  std::filesystem::path dir;

  explicit UploadFixture(std::string_view folder = "files") : dir(std::filesystem::path(home) / folder) {
    app->shellApp = &shell;
    app->setApiBase(server.url() + "/api/v1");
    installTokenRefresh(*app);
    registerAllBindings(bindings);
    std::filesystem::create_directories(dir);
  }

  // The JSON text of the binding's result, or "ERROR: " and the error text.
  std::string call(std::string_view name, std::string_view args) {
    auto r = bindings.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }

  // Writes the file into dir and answers its path.
  std::string writeFile(const std::string& name, const std::string& content) {
    auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Every log entry as "LEVEL message"; the elapsed time after a reply line's "[status] " becomes <t>.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& e : app->logs()) {
      std::string m = e.message;
      if (size_t close = m.rfind("] "); m.starts_with("←") && close != std::string::npos)
        m = m.substr(0, close + 2) + "<t>";
      out.push_back(e.level + " " + m);
    }
    return out;
  }

  // The one request the server got (a failed expectation when it got another count).
  zv::testing::RawRequest only() {
    auto reqs = server.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? zv::testing::RawRequest{} : reqs[0];
  }
};

// The boundary a multipart request announced; empty when it announced none.
inline std::string boundaryOf(const zv::testing::RawRequest& r) {
  const std::string prefix = "multipart/form-data; boundary=";
  std::string ct = r.header("Content-Type");
  return ct.starts_with(prefix) ? ct.substr(prefix.size()) : "";
}

// A whole form holding one file part and nothing else, as the upload writes it.
inline std::string oneFileForm(std::string_view boundary, std::string_view field, std::string_view quotedName,
                               std::string_view contentType, std::string_view data) {
  return "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
         "\"; filename=" + std::string(quotedName) + "\r\nContent-Type: " + std::string(contentType) + "\r\n\r\n" +
         std::string(data) + "\r\n--" + std::string(boundary) + "--\r\n";
}

}  // namespace zv::test
