/*
 * Tests dictionary discovery, the store-apply-reload round trip through the bindings, and the
 * refusal of bad input. Each test builds a Fixture that points HOME at a fresh temporary
 * directory, so the settings file lands under its .zv subdirectory and tests do not share state.
 * The round-trip test installs a recording applier and is skipped when the system has no hunspell
 * dictionary.
 */
#include "desktop/spelling.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/fs.h"
#include "host/app.h"
#include "host/bindings.h"

using namespace zv;

namespace {

// Holds a temporary HOME, an App and a registry with every binding. The destructor clears the
// applier, because a test's lambda captures that test's locals, and then deletes the directory.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  Bindings b;
  Fixture() {
    char tmpl[] = "/tmp/zv-spelling-XXXXXX";
    dir = mkdtemp(tmpl);
    // Works because settingsFile is recomputed on each call, so it follows the new HOME.
    setenv("HOME", dir.c_str(), 1);
    registerAllBindings(b);
  }
  ~Fixture() {
    installSpellCheckApplier(nullptr);
    std::filesystem::remove_all(dir);
  }
  // Returns the JSON answer or "ERROR: " followed by the message, so expectations compare plain
  // strings.
  std::string call(std::string_view name, std::string_view args = "[]") {
    auto r = b.call(*app, name, args);
    return r ? *r : "ERROR: " + r.error().text();
  }
};

void touch(const std::filesystem::path& p) {
  ASSERT_TRUE(fs::writeFileAtomic(p, "x", std::filesystem::perms::owner_all));
}

}  // namespace

TEST(Spelling, DictionariesNeedBothFiles) {
  Fixture f;
  auto d = f.dir / "dicts";
  std::filesystem::create_directories(d);
  for (auto n : {"en_US.dic", "en_US.aff", "de_DE.dic", "de_DE.aff", "fr_FR.dic", "bad name.dic", "bad name.aff"})
    touch(d / n);
  // fr_FR has no .aff and "bad name" fails the name check. Sorting puts de_DE before en_US.
  EXPECT_EQ(dictionariesIn(d), (std::vector<std::string>{"de_DE", "en_US"}));
  // A missing directory yields an empty list, not an exception.
  EXPECT_TRUE(dictionariesIn(f.dir / "missing").empty());
}

TEST(Spelling, SettingsAreStoredAppliedAndReadBack) {
  Fixture f;
  auto available = installedDictionaries();
  if (available.empty()) GTEST_SKIP() << "no hunspell dictionary installed (hunspell-en-us)";
  std::vector<std::pair<bool, std::vector<std::string>>> applied;
  installSpellCheckApplier([&](bool on, std::vector<std::string> langs) { applied.emplace_back(on, langs); });

  // With no stored file, loading gives the defaults: enabled true, empty languages, and the
  // installed list.
  EXPECT_EQ(f.call("main.App.GetSpellCheckSettings"),
            R"({"enabled":true,"languages":[],"available":)" + json::dump(json::Value(available)) + "}");
  std::string lang = available.front();
  // A void result encodes as "null". The applier is called synchronously, exactly once, with the
  // values sent.
  EXPECT_EQ(f.call("main.App.SetSpellCheckSettings", R"([false,[")" + lang + R"("]])"), "null");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_FALSE(applied[0].first);
  EXPECT_EQ(applied[0].second, std::vector<std::string>{lang});
  auto stored = loadSpellCheckSettings();
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.languages, std::vector<std::string>{lang});
  // The settings file must carry owner read/write and no other permission bits.
  auto mode = std::filesystem::status(f.dir / ".zv/spellcheck.json").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Spelling, UnknownLanguagesAndBadFilesAreRefusedOrIgnored) {
  Fixture f;
  EXPECT_EQ(f.call("main.App.SetSpellCheckSettings", R"([true,["xx_NOPE"]])"),
            R"(ERROR: spell checking: no dictionary for "xx_NOPE")");
  EXPECT_EQ(f.call("main.App.SetSpellCheckSettings", R"([true,["../../etc/passwd"]])"),
            R"(ERROR: spell checking: no dictionary for "../../etc/passwd")");
  // A string where an array of languages is expected fails argument decoding.
  EXPECT_TRUE(f.call("main.App.SetSpellCheckSettings", R"([true,"en_US"])").starts_with("ERROR: "));
  std::filesystem::create_directories(f.dir / ".zv");
  // Truncated JSON, a wrongly typed field and a mix of good and bad names must each load without
  // error, keeping no language other than ok_OK.
  for (auto text : {"{", R"({"enabled":"no"})", R"({"enabled":false,"languages":["ok_OK","no good","x/y"]})"}) {
    ASSERT_TRUE(fs::writeFileAtomic(f.dir / ".zv/spellcheck.json", text, std::filesystem::perms::owner_all));
    auto s = loadSpellCheckSettings();
    for (auto& l : s.languages) EXPECT_EQ(l, "ok_OK") << text;
  }
}
