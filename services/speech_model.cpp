/*
 * Fetches the model's files from modelHost() into modelDir(), one after another in kParakeetFiles
 * order. Each file streams through a FileSink into a ".tmp" file that is synced, closed and only
 * then renamed to its final name. A process-wide DownloadState, guarded by its mutex, lets one
 * download run at a time and holds that run's cancel flag. CancelParakeetDownload sets the flag,
 * and downloadFile checks it on every chunk and also hands it to the HTTP request. Progress goes
 * out as app events whenever the overall percent changes. Once a download has begun, each failure
 * is logged, emitted and returned with one text through failed, and success ends with a completion
 * event.
 */
#include "services/speech_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/http.h"
#include "host/bindings.h"
#include "identity/credentials.h"

namespace zv {

namespace speech_model {

namespace fsys = std::filesystem;

namespace {

// One download per process, whichever App asks.
struct DownloadState {
  std::mutex downloadMu;
  bool isDownloading = false;                    // guarded by downloadMu
  std::shared_ptr<std::atomic<bool>> cancelled;  // guarded by downloadMu; the running download's flag
};
// A function-local static, so every App in the process shares one state, built once on first use.
DownloadState& state() {
  static DownloadState s;
  return s;
}

std::string sysError(std::string_view what, const fsys::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(err);
}

void emitProgress(App& app, const DownloadProgress& p) { app.emit("parakeet:download-progress", json::encodeText(p)); }

// Logged, emitted and answered with one text.
std::unexpected<Error> failed(App& app, std::string message) {
  app.log("ERROR", message);
  app.emit("parakeet:download-error", json::encodeText(DownloadError{message}));
  return fail(std::move(message));
}

// The configuration directory keeps its owner-only mode when the model store is the first to make it.
Result<void> makeModelDir(const fsys::path& dir) {
  // dir is config/models/parakeet, so the configuration directory is two levels up; it is made
  // 0700 only when stat cannot find it.
  const fsys::path config = dir.parent_path().parent_path();
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) {
    if (::mkdir(config.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", config, errno));
  }
  for (const fsys::path& d : {dir.parent_path(), dir}) {
    // An existing entry is accepted by mkdir's EEXIST, so the stat that follows rejects one that
    // is not a directory as ENOTDIR.
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return fail(sysError("mkdir", d, errno));
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(sysError("mkdir", d, ENOTDIR));
  }
  return {};
}

// Owns the descriptor of one output file and a buffer of at most kBlockSize bytes; the destructor
// closes a descriptor that finish has not taken, which is what happens on failure paths.
struct FileSink {
  fsys::path path;
  int fd = -1;
  std::vector<char> block;
  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }
  Result<void> open() {
    // O_TRUNC overwrites a ".tmp" left by an earlier run, and O_NOFOLLOW refuses to open through a
    // symlink at that name.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sysError("cannot create", path, errno));
    block.reserve(kBlockSize);
    return {};
  }
  Result<void> flush() {
    // Loops over partial writes and retries on EINTR; the buffer is cleared only after every byte
    // is written.
    for (size_t off = 0; off < block.size();) {
      ssize_t w = ::write(fd, block.data() + off, block.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("cannot write", path, errno));
      }
      off += size_t(w);
    }
    block.clear();
    return {};
  }
  // Buffers up to one block and writes whole blocks, so memory stays flat whatever the file's size.
  Result<void> append(std::string_view chunk) {
    while (!chunk.empty()) {
      // For example, with 200000 bytes buffered and a 100000-byte chunk, 62144 bytes fill the
      // block, it is flushed, and the remaining 37856 stay buffered.
      size_t take = std::min(chunk.size(), kBlockSize - block.size());
      block.insert(block.end(), chunk.begin(), chunk.begin() + ptrdiff_t(take));
      chunk.remove_prefix(take);
      if (block.size() == kBlockSize)
        if (auto ok = flush(); !ok) return ok;
    }
    return {};
  }
  Result<void> finish() {
    if (auto ok = flush(); !ok) return ok;
    // Durable before the rename: a file under its final name must be whole even after a power cut.
    if (::fsync(fd) != 0) return fail(sysError("cannot write", path, errno));
    // fd is cleared before close, so the destructor cannot close it a second time even when close
    // fails.
    int f = fd;
    fd = -1;
    if (::close(f) != 0) return fail(sysError("cannot write", path, errno));
    return {};
  }
};

// Downloads one file into target via target.tmp; i and n place this file among all of them so that
// progress is overall. On failure the ".tmp" stays for the caller to remove.
Result<void> downloadFile(App& app, const std::string& name, const fsys::path& target, size_t i, size_t n,
                          const std::shared_ptr<std::atomic<bool>>& cancelled) {
  const fsys::path tmp = fsys::path(target.string() + ".tmp");
  const std::string url = modelHost() + std::string(kModelPath) + name;
  // No time limit: the download ends when it completes, fails or is cancelled.
  http::Client client(http::ClientOptions{.timeout = std::chrono::hours(24 * 365)});
  http::Request req;
  req.url = url;
  req.cancel = cancelled;

  int status = 0;
  // announced stays -1 unless a valid Content-Length arrives; lastPercent starts at -1 so the
  // first counted chunk always emits.
  int64_t announced = -1, received = 0, lastPercent = -1;
  size_t discarded = 0;
  FileSink sink{tmp};
  std::optional<Error> stop;  // why the reader ended the transfer
  // Logs the size in whole MiB (3145728 bytes gives 3, an unannounced size gives 0) and opens the
  // ".tmp"; it runs only for a 200 reply.
  auto start = [&]() -> Result<void> {
    int64_t mb = announced > 0 ? announced / 1048576 : 0;
    app.log("INFO", "Downloading " + name + " (" + std::to_string(mb) + " MB)");
    return sink.open();
  };
  req.onHeaders = [&](int st, const http::Headers& h) {
    status = st;
    if (auto len = http::findHeader(h, "Content-Length")) {
      int64_t v = 0;
      // The value must be all digits and non-negative; anything else leaves the size unannounced.
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
      if (ec == std::errc() && p == len->data() + len->size() && v >= 0) announced = v;
    }
    if (status == 200)
      if (auto ok = start(); !ok) stop = ok.error();
  };
  req.onData = [&](std::string_view chunk) {
    // Returning false ends the transfer; stop carries the reason out to the caller.
    if (stop) return false;
    if (status != 200) {
      // The error's body is not wanted; an endless one is cut short.
      discarded += chunk.size();
      if (discarded <= (1u << 20)) return true;
      stop = Error("HTTP " + std::to_string(status));
      return false;
    }
    // Checked before each write, so a cancel takes effect within one chunk.
    if (cancelled->load()) {
      stop = Error("cancelled");
      return false;
    }
    if (auto ok = sink.append(chunk); !ok) {
      stop = ok.error();
      return false;
    }
    received += int64_t(chunk.size());
    if (announced >= 0 && received > announced) {
      stop = Error("server sent more than the announced " + std::to_string(announced) + " bytes");
      return false;
    }
    double frac = announced > 0 ? double(received) / double(announced) : 0.0;
    // The file's fraction is added to its index and scaled over all n files, capped at 99 so that
    // only the skip path reports 100. For example, i = 2, n = 3 and half the file received gives
    // 2.5 / 3 × 100 = 83. An unannounced size keeps frac at 0, so the percent stays at i × 100 /
    // n.
    int64_t percent = std::min<int64_t>(99, int64_t((double(i) + frac) / double(n) * 100.0));
    // Only changes are emitted, so each percent is sent at most once per file.
    if (percent != lastPercent) {
      lastPercent = percent;
      emitProgress(app, {name, percent, received, announced});
    }
    return true;
  };

  auto res = client.send(req);
  // The reader's own reason takes precedence over the client error that ending the transfer
  // causes.
  if (stop) return fail(*stop);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return fail("HTTP " + std::to_string(res->status));
  if (sink.fd < 0 && !stop)
    if (auto ok = start(); !ok) return ok;  // an empty body never reached the reader
  // Catches a reply that the client accepted as finished but that is shorter than its
  // Content-Length.
  if (announced >= 0 && received != announced)
    return fail("incomplete download: " + std::to_string(received) + " of " + std::to_string(announced) + " bytes");
  if (auto ok = sink.finish(); !ok) return ok;
  // Within one directory the rename replaces the name in one step, so the final name never shows a
  // partial file.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(sysError("rename", tmp, errno));
  std::fprintf(stderr, "Downloaded %s (%lld MB)\n", name.c_str(), static_cast<long long>(received / 1048576));
  return {};
}

}  // namespace

// Trailing slashes are removed so that joining kModelPath, which starts with '/', gives a single
// slash.
std::string modelHost() {
  std::string host = kDefaultModelHost.data();
  if (const char* v = std::getenv(kModelHostEnv); v && *v) host = v;
  while (host.ends_with('/')) host.pop_back();
  return host;
}

fsys::path modelDir() { return fsys::path(configDir()) / "models" / "parakeet"; }

}  // namespace speech_model

namespace sm = speech_model;

// Any file whose stat fails counts as not installed; a ".tmp" never counts.
Result<bool> IsParakeetModelInstalled(App&) {
  const auto dir = sm::modelDir();
  for (auto name : sm::kParakeetFiles) {
    struct stat st {};
    if (::stat((dir / name).c_str(), &st) != 0) return false;
  }
  return true;
}

Result<void> DownloadParakeetModel(App& app) {
  auto& s = sm::state();
  // A fresh flag per run, so a cancel meant for an earlier run cannot stop this one.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(s.downloadMu);
    // A second start is rejected here, without the log entry and error event that failed would
    // add.
    if (s.isDownloading) return fail("download already in progress");
    s.isDownloading = true;
    s.cancelled = cancelled;
  }
  // Runs on every return below: it clears the shared state under the lock, then sets this run's
  // flag so anything still holding the flag sees the run as ended.
  struct Done {
    sm::DownloadState& s;
    std::shared_ptr<std::atomic<bool>> cancelled;
    ~Done() {
      {
        std::lock_guard lock(s.downloadMu);
        s.isDownloading = false;
        s.cancelled.reset();
      }
      cancelled->store(true);
    }
  } done{s, cancelled};

  const auto dir = sm::modelDir();
  if (auto ok = sm::makeModelDir(dir); !ok)
    return sm::failed(app, "failed to create models directory: " + ok.error().text());
  app.log("INFO", "Downloading Parakeet models to " + dir.string());

  const size_t n = sm::kParakeetFiles.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string name(sm::kParakeetFiles[i]);
    // Cancellation is also checked between files.
    if (cancelled->load()) return sm::failed(app, "download cancelled");
    const auto target = dir / name;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      app.log("INFO", "Model file " + name + " already exists, skipping");
      // A present file is skipped without a request and reported at (i + 1) / n × 100, which with
      // three files gives 33, 66 and 100.
      sm::emitProgress(app, {name, int64_t(double(i + 1) / double(n) * 100.0), 0, 0});
      continue;
    }
    if (auto ok = sm::downloadFile(app, name, target, i, n, cancelled); !ok) {
      std::error_code ec;
      // Only the ".tmp" can exist, because the final name is made by the rename at the very end;
      // removal errors are ignored.
      std::filesystem::remove(target.string() + ".tmp", ec);
      return sm::failed(app, "failed to download " + name + ": " + ok.error().text());
    }
  }
  app.log("INFO", "Parakeet model download complete");
  app.emit("parakeet:download-complete", "null");
  return {};
}

// Sets the running download's flag under the lock; with nothing running it does nothing, and it
// always succeeds.
Result<void> CancelParakeetDownload(App& app) {
  auto& s = sm::state();
  std::lock_guard lock(s.downloadMu);
  if (s.isDownloading && s.cancelled) {
    s.cancelled->store(true);
    app.log("INFO", "Parakeet model download cancelled");
  }
  return {};
}

void registerSpeechModelBindings(Bindings& b) {
  b.add("IsParakeetModelInstalled", &IsParakeetModelInstalled);
  b.add("DownloadParakeetModel", &DownloadParakeetModel);
  b.add("CancelParakeetDownload", &CancelParakeetDownload);
}

}  // namespace zv
