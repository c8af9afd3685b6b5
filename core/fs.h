#pragma once
// File helpers: whole-file reads and writes that can never leave a torn file behind.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv::fs {

Result<std::string> readFile(const std::filesystem::path& p);
// As readFile, but a file that does not exist is no content rather than an error.
Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path& p);
// Writes to a temporary file in the same directory, flushes it, sets the mode and renames it
// over the target, so readers see the old or the new content, never a mix.
Result<void> writeFileAtomic(const std::filesystem::path& p, std::string_view data, std::filesystem::perms mode);
// Creates the directory (and parents) and sets its mode.
Result<void> ensureDir(const std::filesystem::path& p, std::filesystem::perms mode);
// $HOME, else the password database entry.
std::filesystem::path homeDir();
// Path of the running executable.
std::filesystem::path executablePath();

}  // namespace zv::fs
