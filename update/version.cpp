#include "update/version.h"

#include <cstring>

namespace zv::update {

// A fixed slot that a packaging step can overwrite in the built file: the marker, then up to 47 bytes
// of version text ending in NUL. Not const, so the compiler never folds the text into its readers.
extern "C" {
char zv_version_slot[64] = "ZAVIK-VERSION-SLOT:" ZAVIK_VERSION;
}
static_assert(sizeof("ZAVIK-VERSION-SLOT:" ZAVIK_VERSION) <= 64, "version text too long for its slot");

std::string programVersion() {
  constexpr size_t markerLen = sizeof("ZAVIK-VERSION-SLOT:") - 1;
  const char* v = zv_version_slot + markerLen;
  return std::string(v, strnlen(v, sizeof(zv_version_slot) - markerLen));
}

}  // namespace zv::update
