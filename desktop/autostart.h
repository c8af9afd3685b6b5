#pragma once
// Start at login: the XDG autostart entry of the user, written and removed from the settings page.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace zv {

class App;

// $XDG_CONFIG_HOME/autostart (an absolute XDG_CONFIG_HOME only), else ~/.config/autostart.
std::filesystem::path autostartDir();
// The entry that starts this executable at login; fails for a path a desktop entry cannot carry.
Result<std::string> autostartEntry(const std::string& executable);

Result<bool> GetStartAtLogin(App& app);
Result<void> SetStartAtLogin(App& app, bool enabled);

}  // namespace zv
