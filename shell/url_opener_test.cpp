// The system URL opener, run against a recording program given as $BROWSER: only absolute http, https
// and mailto addresses are handed over, as one argument; everything else is refused before anything
// starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "shell/window_shell.h"

using namespace zv;

namespace {

struct RecordingBrowser {
  std::filesystem::path dir;
  std::filesystem::path record;
  RecordingBrowser() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-opener-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    record = dir / "args";
    auto program = dir / "browser";
    // Writes each argument on a line of its own.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string()
                           << "'\n";
    ::chmod(program.c_str(), 0700);
    ::setenv("BROWSER", program.c_str(), 1);
  }
  ~RecordingBrowser() {
    ::unsetenv("BROWSER");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The arguments the program got, or "<not started>".
  std::string taken() {
    auto r = fs::readFile(record.string());
    std::filesystem::remove(record);
    return r ? *r : "<not started>";
  }
};

}  // namespace

TEST(UrlOpener, OpensAbsoluteWebAndMailAddressesAsOneArgument) {
  RecordingBrowser browser;
  for (std::string url : {"https://example.test/a?b=c#d", "http://127.0.0.1:8080/", "HTTPS://EXAMPLE.TEST",
                          "mailto:someone@example.test", "https://example.test/-x"}) {
    auto r = openURLWithSystem(url);
    ASSERT_TRUE(r) << url << ": " << r.error().text();
    EXPECT_EQ(browser.taken(), url + "\n");
  }
}

TEST(UrlOpener, RefusesEverythingElseWithoutStartingAnything) {
  RecordingBrowser browser;
  struct Case {
    std::string url;
    std::string why;
  } cases[] = {
      {"--help", "an address may not start with \"-\""},
      {"-https://example.test", "an address may not start with \"-\""},
      {"file:///etc/passwd", "only http, https and mailto addresses are opened"},
      {"javascript:alert(1)", "only http, https and mailto addresses are opened"},
      {"zavik://app/index.html", "only http, https and mailto addresses are opened"},
      {"/auth/oauth/google", "only http, https and mailto addresses are opened"},
      {"example.test/page", "only http, https and mailto addresses are opened"},
      {"", "only http, https and mailto addresses are opened"},
      {"https:example.test", "not an absolute address"},
      {"http:///nohost", "not an absolute address"},
      {"https://example.test:99999/", "not an absolute address"},
      {"mailto:", "empty mail address"},
      {"https://example.test/\nx", "control character in address"},
  };
  for (const auto& c : cases) {
    auto r = openURLWithSystem(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().text().starts_with("cannot open browser: " + c.why + ": ")) << r.error().text();
    EXPECT_EQ(browser.taken(), "<not started>") << c.url;
  }
  // The refusal names the address without its user-info.
  auto r = openURLWithSystem("ftp://joe:hunter2@example.test/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot open browser: only http, https and mailto addresses are opened: \"ftp://example.test/\"");
}
