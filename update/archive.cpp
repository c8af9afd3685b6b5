/*
 * Unpacks tar and zip update archives with libarchive into a target directory, doing every
 * file-system step relative to directory descriptors opened with O_NOFOLLOW. Each entry name is
 * first normalised by checkEntryPath. walkDirs then makes and opens its parent directories one
 * element at a time from the root descriptor. The leaf is created against that parent descriptor:
 * a directory, a symbolic link that linkTargetStaysInside accepts, a hard link to a regular file
 * already inside, or a regular file copied in 64 KiB chunks within its size limits. Extraction
 * stops at the first refused entry, and entries written before it stay in place.
 */
#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/text.h"

namespace zv::update {

namespace {

// Splits on '/' and drops empty and "." elements, so "a//./b/" gives {"a","b"}; ".." is kept for
// the callers to judge. The loop runs while start <= size so that the element after the last slash
// is still taken.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Move-only owner of one descriptor, closed on destruction or reset. A moved-from Fd holds -1, so
// only one owner ever closes it.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string sysError(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The reader pointer is null when archive_read_new fails; openArchive checks for that before any
// other call.
struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "unreadable archive";
  }
};

Result<void> openArchive(ReadArchive& r, const std::filesystem::path& file) {
  if (!r.a) return fail("cannot create archive reader");
  // Only what releases are packed as: tar (gzip-compressed or not) and zip.
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  archive_read_support_format_gnutar(r.a);
  archive_read_support_format_zip(r.a);
  // 64 * 1024 is the block size libarchive reads the file in.
  if (archive_read_open_filename(r.a, file.c_str(), 64 * 1024) != ARCHIVE_OK) return fail(r.error());
  return {};
}

// Opens (and, with create, makes) each directory of parts below root without following any link; the
// last opened directory is returned. A link or a file on the way refuses the whole path.
Result<Fd> walkDirs(int root, const std::vector<std::string>& parts, size_t count, bool create,
                    std::string_view entry) {
  // Works on a dup of root so that the loop can replace cur without closing the caller's
  // descriptor. count lets callers stop before the leaf: parts.size() - 1 walks only the parents.
  Fd cur(::dup(root));
  if (cur.fd < 0) return fail(sysError("dup", errno));
  for (size_t i = 0; i < count; ++i) {
    // EEXIST is accepted, so an existing link of that name gets past mkdirat; the O_NOFOLLOW open
    // right after refuses it.
    if (create && ::mkdirat(cur.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      return fail(sysError("cannot create directory for " + text::quote(entry), errno));
    int next = ::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // ELOOP comes from O_NOFOLLOW meeting a symbolic link, and ENOTDIR from meeting a
      // non-directory.
      if (errno == ELOOP || errno == ENOTDIR)
        return fail("illegal file path in archive: " + std::string(entry) + " (goes through a link or a file)");
      return fail(sysError("cannot open directory for " + text::quote(entry), errno));
    }
    cur = Fd(next);
  }
  return cur;
}

}  // namespace

// "./a//b" becomes "a/b" and "." becomes "" (the target itself). "a/../b" is refused even though
// it would stay inside, because any ".." element refuses the name.
Result<std::string> checkEntryPath(std::string_view name) {
  auto refuse = [&] { return fail("illegal file path in archive: " + std::string(name)); };
  if (name.empty() || name.starts_with('/')) return refuse();
  // A string_view can hold NUL bytes, which the C calls that take the path later would cut short.
  if (name.find('\0') != std::string_view::npos) return refuse();
  std::string out;
  for (const auto& part : splitPath(name)) {
    if (part == "..") return refuse();
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Resolves the target by name only, starting from the link's own directory. For entry "d/l",
// "../x" pops "d" and pushes "x", so it is accepted; "../../x" meets a second ".." with nothing
// left to pop, so it is refused.
bool linkTargetStaysInside(std::string_view entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  auto where = splitPath(entry);
  if (where.empty()) return false;
  where.pop_back();  // the link's own name
  for (const auto& part : splitPath(target)) {
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(part);
    }
  }
  return true;
}

// Only headers are read, never entry data. Results below ARCHIVE_WARN fail, while warnings pass.
Result<void> testArchive(const std::filesystem::path& file) {
  ReadArchive r;
  if (auto ok = openArchive(r, file); !ok) return ok;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(r.error());
  }
}

Result<void> extractArchive(const std::filesystem::path& file, const std::filesystem::path& target,
                            const ExtractLimits& limits) {
  ReadArchive r;
  if (auto ok = openArchive(r, file); !ok) return ok;
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  if (ec) return fail("cannot create " + text::quote(target.string()) + ": " + ec.message());
  // O_NOFOLLOW on the final element refuses a target that is itself a symbolic link. Every later
  // call works from this descriptor, not from the path.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return fail(sysError("cannot open " + text::quote(target.string()), errno));

  std::vector<char> buf(64 * 1024);
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(r.error());
    const char* rawName = archive_entry_pathname(e);
    const std::string name = rawName ? rawName : "";
    auto rel = checkEntryPath(name);
    if (!rel) return std::unexpected(rel.error());
    const auto parts = splitPath(*rel);
    const mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);

    // Only a name such as "." or "./" leaves no parts.
    if (parts.empty()) {
      // "./" names the target itself: harmless as a directory, refused as anything else.
      if (type == AE_IFDIR && !hardlink) continue;
      return fail("illegal file path in archive: " + name);
    }
    // Parent directories are created here for every kind of entry, links included.
    auto parent = walkDirs(root.fd, parts, parts.size() - 1, true, name);
    if (!parent) return std::unexpected(parent.error());
    const char* leaf = parts.back().c_str();

    // A hard link may point only at a checked name of a regular file already present inside. Its
    // directories are walked without being created. AT_SYMLINK_NOFOLLOW makes a symbolic link at
    // that name fail the S_ISREG test, and linkat with flags 0 does not follow one either.
    if (hardlink) {
      auto to = checkEntryPath(hardlink);
      if (!to || to->empty()) return fail("illegal link in archive: " + name + " -> " + hardlink);
      auto toParts = splitPath(*to);
      auto toDir = walkDirs(root.fd, toParts, toParts.size() - 1, false, hardlink);
      if (!toDir) return std::unexpected(toDir.error());
      struct stat st {};
      if (::fstatat(toDir->fd, toParts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return fail("illegal link in archive: " + name + " -> " + hardlink + " (no file of that name)");
      if (::linkat(toDir->fd, toParts.back().c_str(), parent->fd, leaf, 0) != 0)
        return fail(sysError("cannot link " + text::quote(name), errno));
      continue;
    }

    switch (type) {
      case AE_IFDIR: {
        if (::mkdirat(parent->fd, leaf, 0755) != 0 && errno != EEXIST)
          return fail(sysError("cannot create " + text::quote(name), errno));
        // Opens the new or existing directory with O_NOFOLLOW, so that an earlier symbolic link or
        // file of the same name is refused.
        auto check = walkDirs(parent->fd, {parts.back()}, 1, false, name);
        if (!check) return std::unexpected(check.error());
        break;
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(e);
        if (!to || !linkTargetStaysInside(*rel, to))
          return fail("illegal link in archive: " + name + " -> " + (to ? to : ""));
        if (::symlinkat(to, parent->fd, leaf) != 0) return fail(sysError("cannot create " + text::quote(name), errno));
        break;
      }
      case AE_IFREG: {
        // Owner may read and write; no set-id bits from an archive.
        mode_t mode = (archive_entry_perm(e) & 0777) | 0600;
        // O_NOFOLLOW refuses to write through a link planted by an earlier entry. O_TRUNC replaces
        // an earlier file of the same name.
        Fd out(::openat(parent->fd, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.fd < 0) {
          if (errno == ELOOP) return fail("illegal file path in archive: " + name + " (a link is in the way)");
          return fail(sysError("cannot create " + text::quote(name), errno));
        }
        const bool sized = archive_entry_size_is_set(e);
        const uint64_t declared = sized ? uint64_t(archive_entry_size(e)) : 0;
        uint64_t written = 0;
        for (;;) {
          la_ssize_t n = archive_read_data(r.a, buf.data(), buf.size());
          if (n == 0) break;
          if (n < 0) return fail(r.error());
          written += uint64_t(n);
          // Checked after every read, so an entry that outgrows its header fails with at most one
          // buffer of excess already counted.
          if (sized && written > declared) return fail("archive entry " + name + " is larger than its header declares");
          if (written > limits.maxEntryBytes) return fail("archive entry " + name + " is too large");
          // Repeats short writes until the whole chunk is out, and retries the same write after
          // EINTR.
          for (la_ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.fd, buf.data() + off, size_t(n - off));
            if (w < 0) {
              if (errno == EINTR) continue;
              return fail(sysError("cannot write " + text::quote(name), errno));
            }
            off += w;
          }
        }
        // The open mode is masked by the umask and ignored when the file already existed, so the
        // mode is set again here.
        if (::fchmod(out.fd, mode) != 0) return fail(sysError("cannot set mode of " + text::quote(name), errno));
        break;
      }
      // FIFOs, sockets and character or block devices are all refused here.
      default: return fail("archive entry " + name + " is a device or other special file");
    }
  }
}

}  // namespace zv::update
