#include "identity/credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/fs.h"
#include "host/bindings.h"

namespace zv {

namespace {

namespace stdfs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr auto kFileMode = stdfs::perms::owner_read | stdfs::perms::owner_write;

// One writer at a time for the credential files: each write is already a whole-file replace, the
// lock keeps the order of writes and removals the order of the calls.
std::mutex& writeMu() {
  static std::mutex mu;
  return mu;
}
// Concurrent first calls after an upgrade must not both try the legacy move.
std::mutex& moveMu() {
  static std::mutex mu;
  return mu;
}

std::string sysError(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return {};
}

// Creates the directory and any missing parents, each owner-only. Existing ones keep their modes.
Result<void> makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = stdfs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir)
    if (auto r = makeDirs(parent); !r) return r;
  if (::mkdir(dir.c_str(), kDirMode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir, e));
  }
  // The umask may have taken bits away; the owner keeps full access and nobody else gets any.
  ::chmod(dir.c_str(), kDirMode);
  return {};
}

// The file's content, or none when it does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) { return fs::readFileIfExists(path); }

Result<void> writeLocked(const std::string& path, std::string_view data) {
  std::lock_guard lock(writeMu());
  return fs::writeFileAtomic(path, data, kFileMode);
}

Result<void> removeIfExists(const std::string& path) {
  std::lock_guard lock(writeMu());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  return {};
}

std::string tokenFile() { return configDir() + "/" + kTokenFileName; }
std::string deviceIdFile() { return configDir() + "/" + kDeviceIdFileName; }

}  // namespace

std::string configDirFor(const std::string& home) {
  if (home.empty()) return ".zv";
  const std::string current = home + "/.zv";
  const std::string legacy = home + "/.dalvo";
  struct stat st {};
  if (::stat(legacy.c_str(), &st) != 0) return current;

  std::lock_guard lock(moveMu());
  if (::stat(current.c_str(), &st) == 0 || errno != ENOENT) return current;
  if (::rename(legacy.c_str(), current.c_str()) == 0) return current;
  // Another process may have moved it in the meantime; then the new directory is the one to use.
  if (::stat(current.c_str(), &st) == 0) return current;
  return legacy;
}

std::string configDir() { return configDirFor(homeDirectory()); }

Result<void> SaveTokens(App& app, std::string accessToken, std::string refreshToken) {
  const std::string dir = configDir();
  if (auto made = makeDirs(dir); !made) {
    app.log("ERROR", "Failed to create config dir: " + made.error().text());
    return made;
  }
  const std::string data = json::encodeText(StoredTokens{std::move(accessToken), std::move(refreshToken)});
  if (auto written = writeLocked(dir + "/" + kTokenFileName, data); !written) {
    app.log("ERROR", "Failed to save tokens: " + written.error().text());
    return written;
  }
  app.log("INFO", "Tokens saved to disk");
  return {};
}

Result<std::optional<StoredTokens>> LoadTokens(App& app) {
  auto content = readIfExists(tokenFile());
  if (!content) return std::unexpected(content.error());
  if (!*content) return std::optional<StoredTokens>();
  auto tokens = json::decodeText<StoredTokens>(**content);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->accessToken.empty() && tokens->refreshToken.empty()) return std::optional<StoredTokens>();
  app.log("INFO", "Tokens loaded from disk");
  return std::optional<StoredTokens>(std::move(*tokens));
}

Result<void> ClearTokens(App& app) {
  if (auto removed = removeIfExists(tokenFile()); !removed) return removed;
  app.log("INFO", "Tokens cleared from disk");
  return {};
}

Result<void> SaveDeviceId(App&, std::string deviceId) {
  const std::string dir = configDir();
  if (auto made = makeDirs(dir); !made) return made;
  return writeLocked(dir + "/" + kDeviceIdFileName, deviceId);
}

Result<std::string> LoadDeviceId(App&) {
  auto content = readIfExists(deviceIdFile());
  if (!content) return std::unexpected(content.error());
  return content->value_or(std::string());
}

Result<void> ClearDeviceId(App&) { return removeIfExists(deviceIdFile()); }

void registerCredentialBindings(Bindings& b) {
  b.add("SaveTokens", &SaveTokens);
  b.add("LoadTokens", &LoadTokens);
  b.add("ClearTokens", &ClearTokens);
  b.add("SaveDeviceId", &SaveDeviceId);
  b.add("LoadDeviceId", &LoadDeviceId);
  b.add("ClearDeviceId", &ClearDeviceId);
}

}  // namespace zv
