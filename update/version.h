#pragma once
// The program's version as the update check sees it.
#include <string>

namespace zv::update {

// The build's version ("dev" for a build without one). Release packaging may stamp another value into
// the slot of a built executable (scripts: tests/update-ns/stamp-version); the stamped value wins.
std::string programVersion();

}  // namespace zv::update
