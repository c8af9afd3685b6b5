#include "core/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace zv::fs {

namespace stdfs = std::filesystem;

static std::string sysError(std::string_view op, const stdfs::path& p, int err) {
  return std::string(op) + " " + p.string() + ": " + std::strerror(err);
}

Result<std::optional<std::string>> readFileIfExists(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(sysError("open", p, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", p, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> readFile(const stdfs::path& p) {
  auto r = readFileIfExists(p);
  if (!r) return std::unexpected(r.error());
  if (!*r) return fail(sysError("open", p, ENOENT));
  return std::move(**r);
}

Result<void> writeFileAtomic(const stdfs::path& p, std::string_view data, stdfs::perms mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  stdfs::path tmp = p;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(sysError("open", tmp, errno));
  auto failed = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(sysError(op, p, e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return failed("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write");
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) return failed("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", p, e));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", p, e));
  }
  return {};
}

Result<void> ensureDir(const stdfs::path& p, stdfs::perms mode) {
  std::error_code ec;
  stdfs::create_directories(p, ec);
  if (ec) return fail("mkdir " + p.string() + ": " + ec.message());
  stdfs::permissions(p, mode, stdfs::perm_options::replace, ec);
  if (ec) return fail("chmod " + p.string() + ": " + ec.message());
  return {};
}

stdfs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

stdfs::path executablePath() {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : p;
}

}  // namespace zv::fs
