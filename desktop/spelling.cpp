/*
 * Stores the spell-check settings as JSON in the configuration directory and reports which
 * hunspell dictionaries are installed. Loading is lenient: bad names or bad files fall back to
 * defaults, and the installed list is always gathered fresh. Saving is strict: every language must
 * be an installed dictionary before anything is written. After a successful write, the settings go
 * to the applier that start-up installs. The applier is shared under a mutex, and
 * GetSpellCheckSettings and SetSpellCheckSettings are exposed through the bindings registry.
 */
#include "desktop/spelling.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/fs.h"
#include "host/app.h"
#include "host/bindings.h"
#include "identity/credentials.h"

namespace zv {

namespace {

// Caps the language list: loading drops any names past this count, and saving refuses longer
// lists.
constexpr size_t kMaxLanguages = 8;

std::mutex applierMu;
std::function<void(bool, std::vector<std::string>)> applier;

std::filesystem::path settingsFile() { return std::filesystem::path(configDir()) / "spellcheck.json"; }

// Accepts 1 to 32 characters of ASCII letters, digits, '_' or '-'. So "en_US" passes, while "bad
// name" (space) and "x/y" (slash) are rejected, and no accepted name can form a path.
bool plausibleName(const std::string& n) {
  return !n.empty() && n.size() <= 32 && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::vector<std::string> dictionariesIn(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads never throw. A missing or unreadable directory gives an empty list,
  // and an error during iteration ends the loop with what was found so far.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto p = it->path();
    if (p.extension() != ".dic") continue;
    std::string name = p.stem().string();
    auto aff = p;
    aff.replace_extension(".aff");
    // A .dic without its sibling .aff, such as a lone fr_FR.dic, is skipped.
    if (plausibleName(name) && std::filesystem::exists(aff, ec)) out.push_back(name);
  }
  // Sorting and then removing adjacent duplicates gives a sorted list with each name once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> installedDictionaries() { return dictionariesIn("/usr/share/hunspell"); }

SpellCheckSettings loadSpellCheckSettings() {
  SpellCheckSettings s;
  // Both layers must hold a value. A missing, unreadable or empty file, or JSON that does not
  // decode, leaves the defaults: enabled, with no languages.
  if (auto text = fs::readFileIfExists(settingsFile()); text && *text) {
    if (auto stored = json::decodeText<SpellCheckSettings>(**text)) {
      s.enabled = stored->enabled;
      // Invalid names are dropped one by one rather than rejecting the file, and extras past
      // kMaxLanguages are cut off. For example, ["ok_OK","no good","x/y"] keeps only ok_OK. Stored
      // names are not checked against the installed dictionaries here.
      for (auto& l : stored->languages)
        if (plausibleName(l) && s.languages.size() < kMaxLanguages) s.languages.push_back(l);
    }
  }
  // Set from the disk on every load, so a stored "available" value is never used.
  s.available = installedDictionaries();
  return s;
}

void installSpellCheckApplier(std::function<void(bool, std::vector<std::string>)> apply) {
  std::lock_guard l(applierMu);
  applier = std::move(apply);
}

Result<SpellCheckSettings> GetSpellCheckSettings(App&) { return loadSpellCheckSettings(); }

Result<void> SetSpellCheckSettings(App& app, bool enabled, std::vector<std::string> languages) {
  // All validation happens before any write, so a refused request leaves the stored file
  // unchanged.
  if (languages.size() > kMaxLanguages) return fail("spell checking: at most 8 languages");
  auto available = installedDictionaries();
  for (auto& l : languages)
    if (std::find(available.begin(), available.end(), l) == available.end())
      return fail("spell checking: no dictionary for " + json::dump(json::Value(l)));
  // Only enabled and languages are written; available is never stored.
  json::Value stored = {{"enabled", enabled}, {"languages", languages}};
  using P = std::filesystem::perms;
  auto file = settingsFile();
  // The directory is created owner-only, and the file is written with owner read/write only (the
  // tests expect exactly this mode).
  if (auto ok = fs::ensureDir(file.parent_path(), P::owner_all); !ok)
    return fail("spell checking: " + ok.error().text());
  if (auto ok = fs::writeFileAtomic(file, json::dump(stored), P::owner_read | P::owner_write); !ok)
    return fail("spell checking: " + ok.error().text());
  // The applier is copied under the lock and called outside it. The call happens only after the
  // write succeeds, and with no applier installed the settings are only stored.
  std::function<void(bool, std::vector<std::string>)> apply;
  {
    std::lock_guard l(applierMu);
    apply = applier;
  }
  if (apply) apply(enabled, std::move(languages));
  app.log("INFO", std::string("Spell checking ") + (enabled ? "on" : "off"));
  return {};
}

// The tests reach these bindings as "main.App.GetSpellCheckSettings" and
// "main.App.SetSpellCheckSettings".
void registerSpellingBindings(Bindings& b) {
  b.add("GetSpellCheckSettings", &GetSpellCheckSettings);
  b.add("SetSpellCheckSettings", &SetSpellCheckSettings);
}

}  // namespace zv
