/*
 * Downloads a release archive, checks it against the digest in a sibling ".sha256" file, unpacks
 * it, replaces the running executable with the one inside, and restarts the program.
 * downloadAndApplyUpdate runs these steps in order: URL check, a process-wide
 * one-install-at-a-time flag, a fresh temporary working directory, downloadArchive,
 * verifyChecksum, extractArchive, installExecutable, then a restart on a background task after one
 * second. Both downloads go through fetch, which follows redirects by hand and holds every hop to
 * validateUpdateURL. Progress reaches the frontend as "update:progress" events whose phases are
 * downloading, verifying, applying and restarting. Any failure after the working directory exists
 * removes that directory.
 */
#include "update/install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/http.h"
#include "core/text.h"
#include "desktop/background.h"
#include "host/app.h"
#include "host/bindings.h"
#include "update/archive.h"
#include "update/check.h"
#include "update/version.h"

// Declared so that posix_spawn can hand this process's environment to the restarted program.
extern char** environ;

namespace zv::update {

namespace {

namespace fsys = std::filesystem;

// err is passed in rather than read here, because errno may change between the failing call and
// this message.
std::string sysError(std::string_view what, const fsys::path& p, int err) {
  return std::string(what) + " " + text::quote(p.string()) + ": " + std::strerror(err);
}

// Closes its descriptor when it leaves scope; copying is deleted, so no descriptor is closed
// twice, and -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void emitProgress(App& app, const UpdateProgress& p) { app.emit("update:progress", json::encodeText(p)); }

struct FetchResult {
  int status = 0;
  // -1 means the reply had no usable Content-Length.
  int64_t announced = -1;
};

// A GET whose redirects are followed by hand, so that every hop is held to the update rules. The body of
// the final 200 reply goes to sink; a sink that returns false stops reading, which still counts as success.
Result<FetchResult> fetch(const std::string& url, std::chrono::milliseconds timeout, const http::Headers& headers,
                          const std::function<void(int64_t announced)>& onStart,
                          const std::function<bool(std::string_view)>& sink) {
  // One deadline covers all hops, so a chain of redirects shares the whole timeout instead of
  // getting it once per hop.
  constexpr int maxRedirects = 10;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    // The first request is checked too, so a redirect to plain HTTP or to a host outside the
    // allowed list fails as "redirect blocked".
    if (auto ok = validateUpdateURL(current); !ok) return failWrap("redirect blocked", ok.error());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("GET " + text::quote(text::withoutUserInfo(current)) + ": timeout exceeded");
    // A fresh client for each hop, with redirects off, makes every 3xx come back to this loop with
    // the time left so far.
    http::Client client(http::ClientOptions{.timeout = left,
                                            .maxRedirects = 0,
                                            .followRedirects = false,
                                            .userAgent = "Zavik-Desktop/" + programVersion()});
    http::Request req;
    req.url = current;
    req.headers = headers;
    FetchResult res;
    bool stopped = false;
    size_t discarded = 0;
    // Content-Length counts only when the whole value parses as a non-negative integer; "12abc" or
    // "-5" leave announced at -1. onStart fires only for a 200.
    req.onHeaders = [&](int status, const http::Headers& h) {
      res.status = status;
      if (auto len = http::findHeader(h, "Content-Length")) {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
        if (ec == std::errc() && p == len->data() + len->size() && n >= 0) res.announced = n;
      }
      if (status == 200 && onStart) onStart(res.announced);
    };
    req.onData = [&](std::string_view chunk) {
      if (res.status != 200) {
        // Bodies of redirects and errors are not wanted; an endless one is cut short.
        discarded += chunk.size();
        stopped = discarded > (1u << 20);
      } else {
        // A sink that returns false marks the read as stopped, which the client sees through this
        // callback's return value.
        stopped = !sink(chunk);
      }
      return !stopped;
    };
    auto resp = client.send(req);
    if (!resp) {
      // A read that this code stopped on purpose is reported as the status seen so far. A sink
      // that stops early therefore counts as success, and a non-200 reply whose body passed 1 MiB
      // comes back as its own status.
      if (stopped) return res;
      return std::unexpected(resp.error());
    }
    res.status = resp->status;
    const int st = resp->status;
    auto location = resp->header("Location");
    // Only these five codes with a Location are followed, and a relative Location is resolved
    // against the current address. Hop 0 is the first request: ten redirects are followed, and an
    // eleventh fails. A 3xx without a Location is returned as it is.
    if ((st == 301 || st == 302 || st == 303 || st == 307 || st == 308) && location) {
      if (hop + 1 > maxRedirects) return fail("stopped after " + std::to_string(maxRedirects) + " redirects");
      current = http::resolveUrl(current, *location);
      continue;
    }
    return res;
  }
}

}  // namespace

Result<void> downloadArchive(App& app, const std::string& url, const fsys::path& file,
                             std::chrono::milliseconds timeout) {
  // O_NOFOLLOW refuses a symlink at the final path component, O_TRUNC drops stale content, and the
  // file is readable only by its owner.
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(sysError("cannot create", file, errno));

  // Written in blocks of 32 KiB: memory stays flat whatever the file's size.
  std::vector<char> block;
  block.reserve(32 * 1024);
  std::optional<Error> writeError;
  // Writes the whole block, retrying short writes and EINTR. On an error it records writeError and
  // returns false, which the sink passes up so that fetch stops reading.
  auto flush = [&]() -> bool {
    for (size_t off = 0; off < block.size();) {
      ssize_t w = ::write(out.fd, block.data() + off, block.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        writeError = Error(sysError("cannot write", file, errno));
        return false;
      }
      off += size_t(w);
    }
    block.clear();
    return true;
  };

  int64_t done = 0, total = -1;
  auto last = std::chrono::steady_clock::now();
  auto progress = [&](double percent) {
    emitProgress(app, {.phase = "downloading", .percent = percent, .bytesDone = done, .bytesTotal = total});
  };
  auto res = fetch(
      url, timeout, {}, [&](int64_t announced) { total = announced; },
      [&](std::string_view chunk) {
        done += int64_t(chunk.size());
        while (!chunk.empty()) {
          // Fills the block to its reserved capacity and flushes when full. clear() keeps that
          // capacity, so the block never grows, and one large chunk is written in several flushes.
          size_t take = std::min(chunk.size(), block.capacity() - block.size());
          block.insert(block.end(), chunk.begin(), chunk.begin() + ptrdiff_t(take));
          chunk.remove_prefix(take);
          if (block.size() == block.capacity() && !flush()) return false;
        }
        auto now = std::chrono::steady_clock::now();
        // At most one progress event per 100 ms; for example, 5 MB done of 20 MB gives 25. Without
        // a known length the percentage stays 0, and it is capped at 100.
        if (now - last > std::chrono::milliseconds(100)) {
          last = now;
          progress(total > 0 ? std::min(100.0, double(done) / double(total) * 100.0) : 0.0);
        }
        return true;
      });
  // writeError is checked first, because a failed write stops the fetch, which then reports
  // success.
  if (writeError) return fail(*writeError);
  if (!res) return failWrap("HTTP request failed", res.error());
  if (res->status != 200) return fail("server returned " + std::to_string(res->status));
  // The last partial block is written after the fetch ends, and fsync pushes the file to storage
  // before success is reported.
  if (!flush()) return fail(*writeError);
  if (::fsync(out.fd) != 0) return fail(sysError("cannot write", file, errno));
  progress(100);
  return {};
}

namespace {

// Only the first 1024 bytes of the checksum reply are kept: the sink appends what still fits and
// returns false once full, which stops fetch. A non-200 reply only logs a warning and skips
// verification. The first whitespace-separated field must have exactly 64 characters and is
// compared case-insensitively with the lowercase hex digest, so a "digest  filename" line works.
Result<void> verifyChecksum(App& app, const fsys::path& archive, const std::string& checksumURL,
                            std::chrono::milliseconds timeout) {
  app.log("INFO", "Fetching checksum from " + text::withoutUserInfo(checksumURL));
  if (auto ok = validateUpdateURL(checksumURL); !ok) return failWrap("checksum URL blocked", ok.error());
  std::string body;
  auto res = fetch(checksumURL, timeout, {}, nullptr, [&](std::string_view chunk) {
    body.append(chunk.substr(0, 1024 - body.size()));
    return body.size() < 1024;
  });
  if (!res) return failWrap("failed to fetch checksum", res.error());
  if (res->status != 200) {
    app.log("WARN", "No checksum file found (HTTP " + std::to_string(res->status) + ") — skipping verification");
    return {};
  }
  std::string_view rest = text::trim(body);
  std::string_view field = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
  if (field.size() != 64)
    return fail("invalid checksum format (expected 64 hex chars, got " + std::to_string(field.size()) + ")");
  auto digest = sha256File(archive);
  if (!digest) return failWrap("failed to hash downloaded archive", digest.error());
  if (!text::iequals(field, *digest))
    return fail("checksum mismatch: expected " + std::string(field) + ", got " + *digest + " — possible tampering");
  app.log("INFO", "Checksum verified: " + *digest);
  return {};
}

// Reads the Linux /proc link for this process; errors carry the filesystem error's message.
Result<fsys::path> runningExecutable() {
  std::error_code ec;
  auto p = fsys::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

// Starts the program at exe anew, without arguments, and ends this process. The path is the one taken
// before the swap: afterwards /proc/self/exe names the replaced file.
void restartApp(App& app, const fsys::path& exe) {
  app.log("INFO", "Restarting from " + exe.string());
  std::string path = exe.string();
  // Only the program path is passed, so the new process starts without this process's arguments.
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // A failed spawn is only logged: this process exits anyway.
  if (int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    app.log("ERROR", "Cannot restart: " + std::string(std::strerror(rc)));
  // _Exit skips stdio cleanup, so buffered output is flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// A function-local static shared by every call, set by downloadAndApplyUpdate's exchange so that
// only one install runs at a time.
std::atomic<bool>& installing() {
  static std::atomic<bool> busy{false};
  return busy;
}

}  // namespace

// Only the https scheme and an exact host match against kAllowedUpdateHosts pass; a subdomain of
// an allowed host does not.
Result<void> validateUpdateURL(std::string_view url) {
  auto u = http::parseUrl(url);
  if (!u) return failWrap("invalid download URL", u.error());
  if (u->scheme != "https") return fail("update URL must use HTTPS, got " + text::quote(u->scheme));
  for (auto allowed : kAllowedUpdateHosts)
    if (u->host == allowed) return {};
  return fail("untrusted update host " + text::quote(u->host) + ": updates may only be downloaded from GitHub");
}

std::string archiveNameOf(std::string_view url) {
  std::string_view path = url;
  if (auto u = url.find("://"); u != std::string_view::npos) path = path.substr(u + 3);
  path = path.substr(0, path.find_first_of("?#"));
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || name == "extracted") return "update-archive";
  return name;
}

// Reads in 256 KiB blocks, retrying EINTR. The result is 64 lowercase hex characters, the form
// verifyChecksum compares against.
Result<std::string> sha256File(const fsys::path& file) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail(sysError("cannot open", file, errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("cannot read", file, errno));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<void> installExecutable(const fsys::path& newExe, const fsys::path& exe,
                               const std::function<int(const char*, const char*)>& place) {
  // The copy goes beside the executable first, so that the final step is one rename on one file system.
  std::string tmp = exe.string() + ".new-XXXXXX";
  // mkstemp creates the file with mode 0600 and a unique name next to exe.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return failWrap("failed to copy new exe", Error(sysError("cannot create", tmp, errno)));
  auto copied = [&]() -> Result<void> {
    Fd out(fd);
    // O_NOFOLLOW refuses a symlink as the source, so only the file itself is copied.
    Fd in(::open(newExe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0) return fail(sysError("cannot open", newExe, errno));
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("cannot read", newExe, errno));
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out.fd, buf.data() + off, size_t(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(sysError("cannot write", tmp, errno));
        }
        off += w;
      }
    }
    // fchmod makes the copy executable, since mkstemp gave it 0600, and fsync puts its content on
    // disk before the rename can expose it.
    if (::fchmod(out.fd, 0755) != 0 || ::fsync(out.fd) != 0) return fail(sysError("cannot write", tmp, errno));
    return {};
  }();
  if (!copied) {
    ::unlink(tmp.c_str());
    return failWrap("failed to copy new exe", copied.error());
  }

  // The previous executable stays as ".old": a hard link where the file system allows, else a copy.
  const std::string old = exe.string() + ".old";
  ::unlink(old.c_str());
  // The old ".old" was removed first because link fails when its target exists. A copy is made if
  // linking fails, for example across file systems.
  if (::link(exe.c_str(), old.c_str()) != 0) {
    std::error_code ec;
    if (!fsys::copy_file(exe, old, fsys::copy_options::overwrite_existing, ec)) {
      ::unlink(tmp.c_str());
      return failWrap("failed to rename current exe", Error(sysError("cannot keep", exe, ec.value())));
    }
  }
  // One rename replaces the executable: it is never missing, and a failed rename leaves it as it was.
  int rc = place ? place(tmp.c_str(), exe.c_str()) : ::rename(tmp.c_str(), exe.c_str());
  if (rc != 0) {
    // errno is saved before unlink, which could overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    return failWrap("failed to copy new exe", Error(sysError("cannot replace", exe, err)));
  }
  return {};
}

// On windows the executable in the archive carries an .exe suffix.
std::string_view exeNameInArchive() { return hostOS() == "windows" ? "zavik.exe" : "zavik"; }

// The URL checks run before the install flag is taken, so a rejected request never blocks a later
// one.
Result<void> downloadAndApplyUpdate(App& app, const std::string& url, const InstallOptions& opts) {
  app.log("INFO", "Starting auto-update from " + text::withoutUserInfo(url));
  if (url.empty()) return fail("no download URL provided");
  if (auto ok = validateUpdateURL(url); !ok) return failWrap("update blocked", ok.error());
  // exchange returns the previous value, so true means another install is running. Release clears
  // the flag on every return path after this point.
  if (installing().exchange(true)) return fail("an update is already being installed");
  struct Release {
    ~Release() { installing() = false; }
  } release;

  emitProgress(app, {.phase = "downloading", .percent = 0});
  std::error_code ec;
  // mkdtemp replaces the X's, giving a fresh directory that only this install uses.
  std::string dir = (fsys::temp_directory_path(ec) / "zavik-update-XXXXXX").string();
  if (ec || !::mkdtemp(dir.data()))
    return failWrap("failed to create temp dir", Error(ec ? ec.message() : std::strerror(errno)));
  const fsys::path work = dir;
  // Every failure from here on removes the working directory.
  auto failed = [&](std::string_view prefix, Error e) {
    std::error_code rmEc;
    fsys::remove_all(work, rmEc);
    return failWrap(prefix, std::move(e));
  };

  const fsys::path archive = work / archiveNameOf(url);
  if (auto ok = downloadArchive(app, url, archive, opts.downloadTimeout); !ok)
    return failed("download failed", ok.error());

  emitProgress(app, {.phase = "verifying", .percent = 100});
  app.log("INFO", "Download complete, verifying archive");
  // The checksum address is the archive address with ".sha256" appended.
  if (auto ok = verifyChecksum(app, archive, url + ".sha256", opts.checksumTimeout); !ok)
    return failed("checksum verification failed", ok.error());
  // Only zip archives get testArchive before unpacking; other archives go straight to extraction.
  if (archive.string().ends_with(".zip"))
    if (auto ok = testArchive(archive); !ok) return failed("downloaded archive is corrupt", ok.error());

  emitProgress(app, {.phase = "applying", .percent = 0});
  fsys::path exe = opts.exePath;
  auto applied = [&]() -> Result<void> {
    // The executable path is taken before the swap and kept for the restart, since afterwards
    // /proc/self/exe would name the replaced file.
    if (exe.empty()) {
      auto running = runningExecutable();
      if (!running) return failWrap("cannot find executable path", running.error());
      exe = *running;
    }
    const fsys::path extracted = work / "extracted";
    if (auto ok = extractArchive(archive, extracted); !ok) return failWrap("failed to extract update", ok.error());
    const fsys::path newExe = extracted / exeNameInArchive();
    struct stat st {};
    // lstat makes a symlink with the executable's name fail here, because only a regular file is
    // accepted.
    if (::lstat(newExe.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(std::string(exeNameInArchive()) + " not found in archive");
    return installExecutable(newExe, exe, opts.place);
  }();
  if (!applied) return failed("failed to apply update", applied.error());

  app.log("INFO", "Update applied successfully, restarting...");
  emitProgress(app, {.phase = "restarting", .percent = 100});
  // opts.restart replaces the restart. Otherwise the call returns at once, and the background task
  // restarts after one second unless shutdown begins first and sleepFor returns false.
  if (opts.restart) {
    opts.restart();
  } else {
    background::run([&app, exe] {
      if (background::sleepFor(std::chrono::seconds(1))) restartApp(app, exe);
    });
  }
  return {};
}

}  // namespace zv::update

namespace zv {

// The binding uses default InstallOptions, so the running executable is replaced and the restart
// happens.
Result<void> DownloadAndApplyUpdate(App& app, std::string downloadURL) {
  return update::downloadAndApplyUpdate(app, downloadURL, {});
}

void registerUpdateInstallBindings(Bindings& b) { b.add("DownloadAndApplyUpdate", &DownloadAndApplyUpdate); }

}  // namespace zv
