#pragma once
// The credential store: the token pair and the device identifier in two small files under the
// per-user configuration directory.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

struct StoredTokens {
  std::string accessToken;
  std::string refreshToken;
  bool operator==(const StoredTokens&) const = default;
};
constexpr auto recordFields(std::type_identity<StoredTokens>) {
  return std::make_tuple(json::field("access_token", &StoredTokens::accessToken),
                         json::field("refresh_token", &StoredTokens::refreshToken));
}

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
