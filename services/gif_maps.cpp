// GIF search and map lookups: four GETs to the platform's relays.
#include "services/gif_maps.h"

#include <fmt/format.h>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// Escapes the workspace id as a single path segment, so "../w 1" is sent as "..%2Fw%201" and
// cannot climb or split the path.
std::string workspace(std::string_view workspaceID) { return "/workspaces/" + text::pathSegment(workspaceID); }

// Shared by the three JSON lookups: one authenticated GET with no body. On failure,
// chat::logFailure logs the given failure text with the error and its result is returned. On
// success, the reply data is handed back as raw JSON.
Result<json::Raw> getRaw(App& app, const std::string& path, std::string_view token, std::string_view failure) {
  auto data = api::request(app, "GET", path, std::nullopt, token);
  if (!data) return chat::logFailure(app, failure, data.error());
  return chat::rawResult(*data);
}

}  // namespace

// The limit always comes first and is never bounded. A position is added only when both lng and
// lat are non-empty, so half a position is dropped silently: ("x", "13.4", "", 2) gives
// "limit=2&q=x".
std::string geocodeParams(const std::string& query, const std::string& lng, const std::string& lat, int64_t limit) {
  std::string p = fmt::format("limit={}", limit);
  if (!query.empty()) p += "&q=" + text::queryEscape(query);
  if (!lng.empty() && !lat.empty()) p += "&lng=" + text::queryEscape(lng) + "&lat=" + text::queryEscape(lat);
  return p;
}

std::string directionsParams(const std::string& coordinates, const std::string& profile, bool alternatives,
                             bool steps) {
  // fmt prints the two bools as "true" and "false". Only an empty profile falls back to "driving",
  // and the geometries and overview values never vary.
  return fmt::format("coordinates={}&profile={}&alternatives={}&steps={}&geometries=geojson&overview=full",
                     text::queryEscape(coordinates), profile.empty() ? "driving" : text::queryEscape(profile),
                     alternatives, steps);
}

Result<json::Raw> SearchGiphy(App& app, std::string accessToken, std::string workspaceID, std::string query,
                              int64_t limit, int64_t offset) {
  // The log line carries the query as the page gave it, unescaped.
  app.log("API", fmt::format("Searching Giphy: q={} limit={} offset={}", query, limit, offset));
  return getRaw(app,
                fmt::format("{}/giphy/search?q={}&limit={}&offset={}", workspace(workspaceID), text::queryEscape(query),
                            limit, offset),
                accessToken, "Giphy search failed");
}

Result<json::Raw> MapboxGeocode(App& app, std::string accessToken, std::string workspaceID, std::string query,
                                std::string lng, std::string lat, int64_t limit) {
  app.log("API", fmt::format("Mapbox geocode: q={} lng={} lat={}", query, lng, lat));
  // Because geocodeParams always starts with "limit=", the "?" is never followed by an empty
  // query.
  return getRaw(app, workspace(workspaceID) + "/mapbox/geocode?" + geocodeParams(query, lng, lat, limit), accessToken,
                "Mapbox geocode failed");
}

Result<json::Raw> MapboxDirections(App& app, std::string accessToken, std::string workspaceID, std::string coordinates,
                                   std::string profile, bool alternatives, bool steps) {
  app.log("API", fmt::format("Mapbox directions: coords={} profile={}", coordinates, profile));
  return getRaw(
      app, workspace(workspaceID) + "/mapbox/directions?" + directionsParams(coordinates, profile, alternatives, steps),
      accessToken, "Mapbox directions failed");
}

// Unlike the other lookups, this returns the reply data as a string rather than raw JSON, so the
// page receives the token object quoted as text.
Result<std::string> MapboxToken(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Fetching Mapbox token");
  auto data = api::request(app, "GET", workspace(workspaceID) + "/mapbox/token", std::nullopt, accessToken);
  if (!data) return chat::logFailure(app, "Mapbox token fetch failed", data.error());
  return std::string(*data);
}

// The names under which the registry exposes each lookup to the page.
void registerGifMapBindings(Bindings& b) {
  b.add("SearchGiphy", &SearchGiphy);
  b.add("MapboxGeocode", &MapboxGeocode);
  b.add("MapboxDirections", &MapboxDirections);
  b.add("MapboxToken", &MapboxToken);
}

}  // namespace zv
