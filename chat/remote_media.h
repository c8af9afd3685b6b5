#pragma once
// The bytes of a medium on any web address, fetched by the host and handed to the UI as base64.
#include <cstdint>
#include <map>
#include <string>

#include "core/error.h"
#include "host/app.h"

namespace zv {

class Bindings;

// {"contentType": ..., "data": <standard base64>}; only the first kRemoteMediaLimit bytes are read.
inline constexpr int64_t kRemoteMediaLimit = 104857600;
Result<std::map<std::string, std::string>> FetchURLAsBase64(App& app, std::string url);
void registerRemoteMediaBindings(Bindings& b);

}  // namespace zv
