#pragma once
// The update check: the release service's latest release, compared with this program's version.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace zv {
class App;
class Bindings;
}  // namespace zv

namespace zv::update {

struct ReleaseAsset {
  std::string name;
  std::string browserDownloadURL;
};
constexpr auto recordFields(std::type_identity<ReleaseAsset>) {
  return std::make_tuple(json::field("name", &ReleaseAsset::name),
                         json::field("browser_download_url", &ReleaseAsset::browserDownloadURL));
}

// The part of the latest-release reply the check reads.
struct LatestRelease {
  std::string tagName;
  std::string htmlURL;
  std::string publishedAt;
  std::vector<ReleaseAsset> assets;
};
constexpr auto recordFields(std::type_identity<LatestRelease>) {
  return std::make_tuple(
      json::field("tag_name", &LatestRelease::tagName), json::field("html_url", &LatestRelease::htmlURL),
      json::field("published_at", &LatestRelease::publishedAt), json::field("assets", &LatestRelease::assets));
}

struct UpdateInfo {
  std::string currentVersion;
  std::string latestVersion;
  bool updateAvailable = false;
  std::string downloadURL;
  std::string releaseURL;
  std::string publishedAt;
};
constexpr auto recordFields(std::type_identity<UpdateInfo>) {
  return std::make_tuple(json::field("current_version", &UpdateInfo::currentVersion),
                         json::field("latest_version", &UpdateInfo::latestVersion),
                         json::field("update_available", &UpdateInfo::updateAvailable),
                         json::field("download_url", &UpdateInfo::downloadURL),
                         json::field("release_url", &UpdateInfo::releaseURL),
                         json::field("published_at", &UpdateInfo::publishedAt));
}

// Where the latest release is read.
inline constexpr const char* kLatestReleaseURL = "https://api.github.com/repos/zavik/zavik/releases/latest";

// The digits at the start of a version part; 0 when it starts with none.
int64_t parseVersionPart(std::string_view part);
// Whether latest is newer than current (both without a leading "v"); "dev" and "" are never older.
bool isNewerVersion(std::string_view current, std::string_view latest);
// The expected asset name for an operating system ("linux", "darwin", "windows"), empty for others.
std::string expectedAssetName(std::string_view os, std::string_view arch);
// The download address of the fitting asset: exact name first, then any name holding the system's name.
std::string findAssetURL(const std::vector<ReleaseAsset>& assets, std::string_view os, std::string_view arch);
// This build's system and architecture in the release names' spelling.
std::string_view hostOS();
std::string_view hostArch();

struct CheckOptions {
  std::string url = kLatestReleaseURL;
  std::string version;  // empty: the program's own
  std::string os{hostOS()};
  std::string arch{hostArch()};
  std::chrono::milliseconds timeout{10000};
};
Result<UpdateInfo> checkForUpdate(App& app, const CheckOptions& opts);

// The periodic check: after `first`, then every `every`, emitting "update:available" when a check reports
// an update. Off when ZAVIK_NO_UPDATE_CHECK is set to a non-empty value other than "0".
bool backgroundCheckDisabled();
void startUpdateCheckTask(App& app, std::chrono::milliseconds first = std::chrono::seconds(10),
                          std::chrono::milliseconds every = std::chrono::hours(6), CheckOptions opts = {});

}  // namespace zv::update

namespace zv {
Result<update::UpdateInfo> CheckForUpdate(App& app);
Result<std::string> GetCurrentVersion(App& app);
Result<void> OpenDownloadURL(App& app, std::string url);
Result<void> OpenExternalURL(App& app, std::string url);
void registerUpdateCheckBindings(Bindings& b);
}  // namespace zv
