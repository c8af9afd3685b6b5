#pragma once
// GIF search and map lookups: the platform relays both outside services for a workspace that has
// connected them. Each binding is one authenticated GET whose query the host builds.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// "limit=N", then "&q=" when the query is not empty, then "&lng=&lat=" only when both are given.
std::string geocodeParams(const std::string& query, const std::string& lng, const std::string& lat, int64_t limit);
// Coordinates and profile escaped ("driving" for an empty profile); line geometry and full overview always.
std::string directionsParams(const std::string& coordinates, const std::string& profile, bool alternatives, bool steps);

Result<json::Raw> SearchGiphy(App& app, std::string accessToken, std::string workspaceID, std::string query,
                              int64_t limit, int64_t offset);
Result<json::Raw> MapboxGeocode(App& app, std::string accessToken, std::string workspaceID, std::string query,
                                std::string lng, std::string lat, int64_t limit);
Result<json::Raw> MapboxDirections(App& app, std::string accessToken, std::string workspaceID, std::string coordinates,
                                   std::string profile, bool alternatives, bool steps);
// The token reply as text, exactly as the request layer hands it back; the UI reads "access_token".
Result<std::string> MapboxToken(App& app, std::string accessToken, std::string workspaceID);

void registerGifMapBindings(Bindings& b);

}  // namespace zv
