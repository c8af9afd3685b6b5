/*
 * Asks the release service for its latest release, compares that release's tag with this program's
 * version, and picks the download asset for this system. checkForUpdate sends one GET, decodes the
 * reply into LatestRelease, strips a leading "v" from both versions, and fills UpdateInfo through
 * findAssetURL and isNewerVersion. startUpdateCheckTask repeats that check on a background task
 * and emits "update:available" with the encoded UpdateInfo whenever an update is found, unless the
 * environment switch turns it off. The zv section exposes the check, the version and two address
 * openers as bindings, and the openers check the address before handing it to the window shell.
 */
#include "update/check.h"

#include <cstdlib>

#include "core/http.h"
#include "core/text.h"
#include "desktop/background.h"
#include "host/app.h"
#include "host/bindings.h"
#include "update/version.h"

namespace zv::update {

namespace {

// Only a lowercase "v" is stripped, so "V3.0.0" keeps its prefix, its first part parses as 0, and
// it never counts as newer.
std::string_view withoutLeadingV(std::string_view s) { return s.starts_with('v') ? s.substr(1) : s; }

std::vector<std::string_view> versionParts(std::string_view v) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() < 3) parts.push_back("0");
  return parts;
}

}  // namespace

// Reads only the leading digits and stops at the first other character: "3-beta" gives 3, "012"
// gives 12, and "rc1" or "" give 0.
int64_t parseVersionPart(std::string_view part) {
  int64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    // Absurdly long digit runs saturate instead of overflowing.
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Equal strings, "dev" and an empty current version never report an update. Otherwise the first
// three parts are compared as numbers from left to right, and the first difference decides:
// "1.9.9" against "1.10.0" compares 9 with 10 and is newer. Suffixes after the digits are ignored,
// so "1.2.3" and "1.2.3-beta" compare equal.
bool isNewerVersion(std::string_view current, std::string_view latest) {
  if (current == "dev" || current.empty() || current == latest) return false;
  auto cur = versionParts(current), lat = versionParts(latest);
  for (size_t i = 0; i < 3; ++i) {
    int64_t c = parseVersionPart(cur[i]), l = parseVersionPart(lat[i]);
    if (c < l) return true;
    if (c > l) return false;
  }
  return false;
}

// arch is inserted as given; an unknown os gives "", which makes findAssetURL go straight to its
// loose pass.
std::string expectedAssetName(std::string_view os, std::string_view arch) {
  std::string a(arch);
  if (os == "linux") return "Zavik-linux-" + a + ".tar.gz";
  if (os == "darwin") return "Zavik-darwin-" + a + ".zip";
  if (os == "windows") return "Zavik-windows-" + a + ".zip";
  return "";
}

// The exact name wins wherever it sits in the list. Otherwise the first asset whose lowercased
// name contains os is taken; os itself is not lowercased, so the loose pass only matches a
// lowercase os. An empty os skips that pass, because an empty needle would match every name.
std::string findAssetURL(const std::vector<ReleaseAsset>& assets, std::string_view os, std::string_view arch) {
  const std::string expected = expectedAssetName(os, arch);
  if (!expected.empty())
    for (const auto& a : assets)
      if (a.name == expected) return a.browserDownloadURL;
  if (!os.empty())
    for (const auto& a : assets)
      if (text::toLower(a.name).find(os) != std::string::npos) return a.browserDownloadURL;
  return "";
}

std::string_view hostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view hostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// An empty opts.version falls back to programVersion(), which also goes into the User-Agent.
// Transport errors, any status other than 200, and bodies that do not decode into LatestRelease
// each end the check with an error. An empty downloadURL still reports the update.
Result<UpdateInfo> checkForUpdate(App& app, const CheckOptions& opts) {
  const std::string version = opts.version.empty() ? programVersion() : opts.version;
  app.log("INFO", "Checking for updates (current: " + version + ")");

  http::Client client(http::ClientOptions{.timeout = opts.timeout, .userAgent = "Zavik-Desktop/" + version});
  http::Request req;
  req.url = opts.url;
  req.headers = {{"Accept", "application/vnd.github.v3+json"}};
  auto resp = client.send(req);
  if (!resp) return failWrap("failed to check for updates", resp.error());
  if (resp->status != 200) return fail("GitHub API returned status " + std::to_string(resp->status));

  auto release = json::decodeText<LatestRelease>(resp->body);
  if (!release) return failWrap("failed to parse release info", release.error());

  UpdateInfo info;
  info.currentVersion = std::string(withoutLeadingV(version));
  info.latestVersion = std::string(withoutLeadingV(release->tagName));
  info.downloadURL = findAssetURL(release->assets, opts.os, opts.arch);
  info.updateAvailable = isNewerVersion(info.currentVersion, info.latestVersion);
  info.releaseURL = release->htmlURL;
  info.publishedAt = release->publishedAt;
  if (info.updateAvailable) app.log("INFO", "Update available: " + info.currentVersion + " → " + info.latestVersion);
  else app.log("INFO", "App is up to date");
  return info;
}

// The switch is off only when the variable is set, non-empty and not exactly "0": "1" and "yes"
// turn the check off, while "0" and "" leave it on.
bool backgroundCheckDisabled() {
  const char* v = std::getenv("ZAVIK_NO_UPDATE_CHECK");
  return v && *v && std::string_view(v) != "0";
}

void startUpdateCheckTask(App& app, std::chrono::milliseconds first, std::chrono::milliseconds every,
                          CheckOptions opts) {
  if (backgroundCheckDisabled()) {
    app.log("INFO", "Background update check switched off (ZAVIK_NO_UPDATE_CHECK)");
    return;
  }
  // app is captured by reference, so it must outlive the task. The first wait is `first` and every
  // later one is `every`. A failed check is dropped and simply tried again on the next round, and
  // an event is emitted on each round that finds an update, not only the first.
  background::run([&app, first, every, opts = std::move(opts)] {
    // sleepFor returns false once shutdown has begun, which ends the task.
    for (auto wait = first; background::sleepFor(wait); wait = every) {
      auto info = checkForUpdate(app, opts);
      if (info && info->updateAvailable) app.emit("update:available", json::encodeText(*info));
    }
  });
}

}  // namespace zv::update

namespace zv {

Result<update::UpdateInfo> CheckForUpdate(App& app) { return update::checkForUpdate(app, {}); }

Result<std::string> GetCurrentVersion(App&) { return update::programVersion(); }

// Checked here too: a shell may open on its own thread and drop the opener's refusal.
Result<void> OpenDownloadURL(App& app, std::string url) {
  // The address is logged without its user info, so credentials embedded in it do not reach the
  // log.
  app.log("INFO", "Opening download URL: " + text::withoutUserInfo(url));
  if (auto ok = checkOpenableURL(url); !ok) return ok;
  // Without a window shell nothing can open the address, so the call fails instead.
  if (!app.shellApp) return fail("cannot open browser: no window shell");
  return app.shellApp->openURL(url);
}

Result<void> OpenExternalURL(App& app, std::string url) {
  app.log("INFO", "Opening external URL: " + text::withoutUserInfo(url));
  if (auto ok = checkOpenableURL(url); !ok) return ok;
  if (!app.shellApp) return fail("cannot open browser: no window shell");
  return app.shellApp->openURL(url);
}

void registerUpdateCheckBindings(Bindings& b) {
  b.add("CheckForUpdate", &CheckForUpdate);
  b.add("GetCurrentVersion", &GetCurrentVersion);
  b.add("OpenDownloadURL", &OpenDownloadURL);
  b.add("OpenExternalURL", &OpenExternalURL);
}

}  // namespace zv
