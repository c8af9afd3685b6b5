#include "desktop/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fs.h"
#include "host/app.h"
#include "host/bindings.h"

using namespace zv;

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings b;
  Fixture() {
    char tmpl[] = "/tmp/zv-autostart-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    registerAllBindings(b);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = b.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }
};

}  // namespace

TEST(Autostart, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  Fixture f;
  auto entry = f.dir / "cfg/autostart/zavik.desktop";
  EXPECT_EQ(f.call("main.App.GetStartAtLogin"), "false");
  EXPECT_EQ(f.call("main.App.SetStartAtLogin", "[true]"), "null");
  ASSERT_TRUE(std::filesystem::exists(entry));
  auto text = fs::readFile(entry);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_NE(text->find("\nExec=\"" + fs::executablePath().string() + "\"\n"), std::string::npos) << *text;
  EXPECT_EQ(f.call("main.App.GetStartAtLogin"), "true");
  // Twice on is still one entry; off twice is no error.
  EXPECT_EQ(f.call("main.App.SetStartAtLogin", "[true]"), "null");
  EXPECT_EQ(f.call("main.App.SetStartAtLogin", "[false]"), "null");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(f.call("main.App.SetStartAtLogin", "[false]"), "null");
  EXPECT_EQ(f.call("main.App.GetStartAtLogin"), "false");
}

TEST(Autostart, AnEntryTheDesktopSwitchedOffCountsAsOff) {
  Fixture f;
  std::filesystem::create_directories(f.dir / "cfg/autostart");
  ASSERT_TRUE(fs::writeFileAtomic(f.dir / "cfg/autostart/zavik.desktop",
                                  "[Desktop Entry]\nType=Application\nExec=zavik\nHidden=true\n",
                                  std::filesystem::perms::owner_all));
  EXPECT_EQ(f.call("main.App.GetStartAtLogin"), "false");
}

TEST(Autostart, ARelativeConfigHomeIsIgnored) {
  Fixture f;
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(autostartDir(), f.dir / ".config/autostart");
}

TEST(Autostart, ExecLinesAreQuotedAsTheEntryFormatWants) {
  struct Case {
    const char* path;
    const char* exec;  // empty: refused
  };
  const Case cases[] = {
      {"/usr/bin/zavik", R"(Exec="/usr/bin/zavik")"},
      {"/opt/my apps/zavik", R"(Exec="/opt/my apps/zavik")"},
      {"/opt/100%/zavik", R"(Exec="/opt/100%%/zavik")"},
      {"/opt/$HOME`x`/za\"vik", R"(Exec="/opt/\\$HOME\\`x\\`/za\\"vik")"},
      {"/opt/back\\slash", R"(Exec="/opt/back\\\\slash")"},
      {"relative/zavik", ""},
      {"/opt/new\nline", ""},
  };
  for (auto& c : cases) {
    auto e = autostartEntry(c.path);
    if (!*c.exec) {
      EXPECT_FALSE(e) << c.path;
      continue;
    }
    ASSERT_TRUE(e) << c.path;
    EXPECT_NE(e->find(std::string("\n") + c.exec + "\n"), std::string::npos) << *e;
  }
}
