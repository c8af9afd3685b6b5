#pragma once
// The credential store: the token pair and the device identifier in two small files under the
// per-user configuration directory.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

// StoredTokens (the token pair of the token file) is declared beside App, for the request layer's refresh.

inline constexpr const char* kTokenFileName = "tokens.json";
inline constexpr const char* kDeviceIdFileName = "device_id";

// home + "/.zv", moving the legacy home + "/.dalvo" there first when only that exists; ".zv" (relative
// to the working directory) when the home directory is unknown. Never fails; computed afresh each call.
std::string configDir();
inline std::string configDir(App&) { return configDir(); }
// The same rule for a given home directory (empty: unknown).
std::string configDirFor(const std::string& home);

Result<void> SaveTokens(App& app, std::string accessToken, std::string refreshToken);
// None when there is no token file or both tokens in it are empty.
Result<std::optional<StoredTokens>> LoadTokens(App& app);
Result<void> ClearTokens(App& app);
Result<void> SaveDeviceId(App& app, std::string deviceId);
// Empty when none is stored.
Result<std::string> LoadDeviceId(App& app);
Result<void> ClearDeviceId(App& app);

class Bindings;
void registerCredentialBindings(Bindings& b);

}  // namespace zv
