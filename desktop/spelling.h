#pragma once
// Spell checking of the pages' text fields: on or off and the dictionaries, kept in the
// configuration directory and applied by the window shell through a hook start-up installs.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zv {

class App;

struct SpellCheckSettings {
  bool enabled = true;
  std::vector<std::string> languages;  // "en_US"; empty: the user's locale
  std::vector<std::string> available;  // installed dictionaries (answers only; never stored)
};
constexpr auto recordFields(std::type_identity<SpellCheckSettings>) {
  return std::make_tuple(json::field("enabled", &SpellCheckSettings::enabled),
                         json::field("languages", &SpellCheckSettings::languages),
                         json::field("available", &SpellCheckSettings::available));
}

// Dictionaries in a hunspell directory ("en_US" for en_US.dic with its en_US.aff), sorted.
std::vector<std::string> dictionariesIn(const std::filesystem::path& dir);
// Where the system's hunspell dictionaries are.
std::vector<std::string> installedDictionaries();

// The stored settings (defaults when none or unreadable), with the installed dictionaries.
SpellCheckSettings loadSpellCheckSettings();
// How the shell applies new settings; installed once by start-up, before the event loop.
void installSpellCheckApplier(std::function<void(bool enabled, std::vector<std::string> languages)> apply);

Result<SpellCheckSettings> GetSpellCheckSettings(App& app);
// Languages must be installed dictionaries; at most a few at once.
Result<void> SetSpellCheckSettings(App& app, bool enabled, std::vector<std::string> languages);

}  // namespace zv
