#pragma once
// Unpacking of update archives (tar.gz and zip, read with libarchive) without ever writing outside the
// target directory.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv::update {

// An entry's name as a relative path inside the target: no absolute path, no ".." element. "." and
// empty elements are dropped; the result joins the rest with "/" and is empty for the target itself.
Result<std::string> checkEntryPath(std::string_view name);

// Whether a symbolic link stored at entry (a checked relative path) with this target stays inside.
bool linkTargetStaysInside(std::string_view entry, std::string_view target);

struct ExtractLimits {
  uint64_t maxEntryBytes = 500ull << 20;
};

// Unpacks the archive into target (created). Refuses, and stops at, any entry that would leave target:
// an absolute or ".." name, a link pointing out, a path through a link, a device or other special file,
// an entry longer than its header declares or than the limit. What was written stays inside target.
Result<void> extractArchive(const std::filesystem::path& archive, const std::filesystem::path& target,
                            const ExtractLimits& limits = {});

// Reads every header of the archive (a readability test).
Result<void> testArchive(const std::filesystem::path& archive);

}  // namespace zv::update
