#pragma once
// Downloading, verifying and installing an update.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace zv {
class App;
class Bindings;
}  // namespace zv

namespace zv::update {

struct UpdateProgress {
  std::string phase;  // "downloading", "verifying", "applying", "restarting"
  double percent = 0;
  int64_t bytesDone = 0;
  int64_t bytesTotal = 0;  // -1 when the server announced no size
  std::string error;
};
constexpr auto recordFields(std::type_identity<UpdateProgress>) {
  return std::make_tuple(json::field("phase", &UpdateProgress::phase), json::field("percent", &UpdateProgress::percent),
                         json::field("bytes_done", &UpdateProgress::bytesDone),
                         json::field("bytes_total", &UpdateProgress::bytesTotal),
                         json::field("error", &UpdateProgress::error, json::omitEmpty));
}

// The release service's web host (release download addresses) and its file host (where those go).
inline constexpr std::string_view kAllowedUpdateHosts[] = {"github.com", "objects.githubusercontent.com"};

// HTTPS on an allowed host (exact, case-sensitive; any port).
Result<void> validateUpdateURL(std::string_view url);
// The archive's file name: the address's last path element, or a fixed name when that one is unusable.
std::string archiveNameOf(std::string_view url);
// Streams the reply to file in blocks, emitting "downloading" progress at most about ten times a second;
// every hop of a redirect is held to validateUpdateURL.
Result<void> downloadArchive(App& app, const std::string& url, const std::filesystem::path& file,
                             std::chrono::milliseconds timeout);
// SHA-256 of a file as 64 lower-case hex digits.
Result<std::string> sha256File(const std::filesystem::path& file);
// Puts newExe in place of exe: a copy beside it, the previous one kept as exe + ".old", then an atomic
// rename over exe; on any failure exe stays as it was. place is the final rename (tests replace it).
Result<void> installExecutable(const std::filesystem::path& newExe, const std::filesystem::path& exe,
                               const std::function<int(const char* from, const char* to)>& place = nullptr);

struct InstallOptions {
  std::filesystem::path exePath;                       // empty: the running executable
  std::function<void()> restart;                       // empty: start the new program after 1 s and end this process
  std::function<int(const char*, const char*)> place;  // empty: rename(2)
  std::chrono::milliseconds downloadTimeout{600000};
  std::chrono::milliseconds checksumTimeout{30000};
};
Result<void> downloadAndApplyUpdate(App& app, const std::string& url, const InstallOptions& opts);

// The executable's name inside a release archive for this system.
std::string_view exeNameInArchive();

}  // namespace zv::update

namespace zv {
Result<void> DownloadAndApplyUpdate(App& app, std::string downloadURL);
void registerUpdateInstallBindings(Bindings& b);
}  // namespace zv
