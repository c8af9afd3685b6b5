// Unpacking: the entry-name rule as a table, and archives written with libarchive that try to leave the
// target directory, each refused with nothing written outside it.
#include "update/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace zv::update {
namespace {

namespace fsys = std::filesystem;

// The entry-name rule: a leading "./", doubled slashes and a trailing slash are dropped, and "."
// and "./" become the empty relative path, meaning the target itself. Any ".." component is
// refused, even one like "a/../b" that would end inside, and so are absolute and empty names. A
// name that only contains two dots, like "a..b", passes unchanged.
TEST(UpdateArchive, EntryPathTable) {
  struct Case {
    const char* name;
    const char* rel;  // nullptr: refused
  } cases[] = {
      {"zavik", "zavik"},
      {"bin/zavik", "bin/zavik"},
      {"./bin//zavik", "bin/zavik"},
      {"dir/", "dir"},
      {"./", ""},
      {".", ""},
      {"a..b/..c", "a..b/..c"},
      {"../evil", nullptr},
      {"a/../../evil", nullptr},
      {"a/../b", nullptr},
      {"..", nullptr},
      {"/etc/passwd", nullptr},
      {"//evil", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = checkEntryPath(c.name);
    // A null rel means refusal, and the error must name the entry exactly as written in the
    // archive.
    if (!c.rel) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), std::string("illegal file path in archive: ") + c.name);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.rel) << c.name;
    }
  }
}

// A link target is judged from the link's own directory: "bin/link" -> "../lib/x" lands at
// "lib/x", inside, while "../../x" climbs one level above the target. "a/b/link" -> "../../c"
// lands at "c". An empty target is refused and "." is accepted.
TEST(UpdateArchive, LinkTargetTable) {
  struct Case {
    const char* entry;
    const char* target;
    bool inside;
  } cases[] = {
      {"latest", "bin/zavik", true},
      {"bin/link", "../lib/x", true},
      {"bin/link", "../../x", false},
      {"link", "..", false},
      {"link", "/etc", false},
      {"a/b/link", "../../c", true},
      {"link", "", false},
      {"link", ".", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linkTargetStaysInside(c.entry, c.target), c.inside) << c.entry << " -> " << c.target;
}

// The defaults describe a regular file with mode 0644; with hard set, link is read as a hard link
// target.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;  // symlink target, or hard link target when hard
  bool hard = false;
  mode_t perm = 0644;
};

// Writes a gzip-compressed restricted pax tar, or a zip when zip is set. Only regular files that
// are not hard links carry data; every other entry gets size 0, matching the header that
// libarchive writes.
void writeArchive(const fsys::path& file, const std::vector<Entry>& entries, bool zip = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& en : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, en.name.c_str());
    archive_entry_set_filetype(e, en.type);
    archive_entry_set_perm(e, en.perm);
    if (en.hard) archive_entry_set_hardlink(e, en.link.c_str());
    else if (en.type == AE_IFLNK) archive_entry_set_symlink(e, en.link.c_str());
    // The size must be set before the header is written, because the header records it.
    archive_entry_set_size(e, en.type == AE_IFREG && !en.hard ? la_int64_t(en.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (en.type == AE_IFREG && !en.hard) archive_write_data(a, en.data.data(), en.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Each test gets a fresh mkdtemp directory, with the target two levels down at a/b/target. An
// entry that climbs one or two ".." levels therefore lands inside base, where outside() sees it.
struct ArchiveDir : ::testing::Test {
  fsys::path base;
  fsys::path target;
  ArchiveDir() {
    std::string t = (fsys::temp_directory_path() / "zv-archive-XXXXXX").string();
    // mkdtemp fills in the X's in place; if it fails, the test aborts rather than run in an
    // unknown place.
    if (!::mkdtemp(t.data())) std::abort();
    base = t;
    target = base / "a" / "b" / "target";
    fsys::create_directories(base / "a" / "b");
  }
  ~ArchiveDir() override { fsys::remove_all(base); }
  // Every path under base outside the target, except the archives themselves.
  std::set<std::string> outside() const {
    std::set<std::string> out;
    for (auto& e : fsys::recursive_directory_iterator(base)) {
      auto rel = fsys::relative(e.path(), base).string();
      // Skipped: the target's two parent directories, anything under the target, and the archive
      // files. Whatever remains was written outside the target.
      if (rel == "a" || rel == "a/b" || rel.starts_with("a/b/target") || rel.starts_with("archive")) continue;
      out.insert(rel);
    }
    return out;
  }
};

// "./" names the target itself, "copy" is a hard link to bin/zavik, and "latest" is a symlink that
// stays inside.
TEST_F(ArchiveDir, UnpacksFilesDirectoriesAndLinksThatStayInside) {
  writeArchive(base / "archive.tar.gz", {
                                            {"./", AE_IFDIR},
                                            {"bin/", AE_IFDIR, "", "", false, 0755},
                                            {"bin/zavik", AE_IFREG, "new program", "", false, 04755},
                                            {"latest", AE_IFLNK, "", "bin/zavik"},
                                            {"copy", AE_IFREG, "", "bin/zavik", true},
                                            {"README", AE_IFREG, "read me", "", false, 0400},
                                        });
  ASSERT_TRUE(extractArchive(base / "archive.tar.gz", target));
  std::ifstream in(target / "bin" / "zavik");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "new program");
  struct stat st {};
  ASSERT_EQ(::stat((target / "bin" / "zavik").c_str(), &st), 0);
  // The archive asks for 04755, and the set-user-id bit must be dropped, leaving 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-id bit from an archive
  // bin/zavik and its hard link "copy" share one inode, hence two links.
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(fsys::read_symlink(target / "latest"), "bin/zavik");
  ASSERT_EQ(::stat((target / "README").c_str(), &st), 0);
  // README was stored as 0400 and comes out as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the owner may always read and write
  EXPECT_TRUE(outside().empty());
}

// A zip must pass testArchive and then unpack like a tarball.
TEST_F(ArchiveDir, ZipArchivesToo) {
  writeArchive(base / "archive.zip", {{"zavik", AE_IFREG, "zip program", "", false, 0755}}, true);
  ASSERT_TRUE(testArchive(base / "archive.zip"));
  ASSERT_TRUE(extractArchive(base / "archive.zip", target));
  EXPECT_TRUE(fsys::is_regular_file(target / "zavik"));
}

// Each case clears the target and rewrites the archive, so one case's leftovers cannot affect the
// next. The absolute case checks only the prefix up to "/", because the scratch path differs each
// run. Walking through a symlink that stays inside, or writing a file over one, is refused as
// well.
TEST_F(ArchiveDir, EntriesThatLeaveTheTargetAreRefused) {
  const std::string abs = (base / "abs-evil").string();
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* error;
  } cases[] = {
      {"dot-dot", {{"../../../evil", AE_IFREG, "x"}}, "illegal file path in archive: ../../../evil"},
      {"nested dot-dot", {{"ok/../../evil", AE_IFREG, "x"}}, "illegal file path in archive: ok/../../evil"},
      {"absolute", {{abs, AE_IFREG, "x"}}, "illegal file path in archive: /"},
      {"symlink out, then a file through it",
       {{"link", AE_IFLNK, "", "../../.."}, {"link/evil", AE_IFREG, "x"}},
       "illegal link in archive: link -> ../../.."},
      {"absolute symlink", {{"link", AE_IFLNK, "", "/tmp"}}, "illegal link in archive: link -> /tmp"},
      {"a file through a link inside",
       {{"sub/", AE_IFDIR}, {"l", AE_IFLNK, "", "sub"}, {"l/f", AE_IFREG, "x"}},
       "illegal file path in archive: l/f"},
      {"a file over a link", {{"l", AE_IFLNK, "", "sub"}, {"l", AE_IFREG, "x"}}, "illegal file path in archive: l"},
      {"hard link out",
       {{"h", AE_IFREG, "", "../../../outside", true}},
       "illegal link in archive: h -> ../../../outside"},
      {"absolute hard link", {{"h", AE_IFREG, "", "/etc/passwd", true}}, "illegal link in archive: h -> /etc/passwd"},
      {"character device", {{"dev", AE_IFCHR}}, "archive entry dev is a device or other special file"},
      {"block device", {{"dev", AE_IFBLK}}, "archive entry dev is a device or other special file"},
      {"fifo", {{"fifo", AE_IFIFO}}, "archive entry fifo is a device or other special file"},
      {"the target itself as a file", {{"./", AE_IFREG, "x"}}, "illegal file path in archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(target);
    writeArchive(base / "archive.tar.gz", c.entries);
    auto r = extractArchive(base / "archive.tar.gz", target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(outside(), std::set<std::string>{});
  }
}

// The letters vary with position, so gzip cannot shrink the 300000-byte body to almost nothing,
// and cutting the file in half really cuts into the entry's data.
TEST_F(ArchiveDir, TruncatedAndOversizedArchivesAreRefused) {
  std::string big(300000, 'z');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  writeArchive(base / "archive.tar.gz", {{"zavik", AE_IFREG, big}});
  auto full = fsys::file_size(base / "archive.tar.gz");
  fsys::resize_file(base / "archive.tar.gz", full / 2);
  auto r = extractArchive(base / "archive.tar.gz", target);
  ASSERT_FALSE(r);
  // After the failed extraction, a complete copy of the entry together with a passing test of the
  // truncated file must not both occur.
  EXPECT_FALSE(testArchive(base / "archive.tar.gz") && fsys::exists(target / "zavik") &&
               fsys::file_size(target / "zavik") == big.size());

  writeArchive(base / "archive.tar.gz", {{"zavik", AE_IFREG, big}});
  // A 1000-byte limit against a 300000-byte entry must fail with a message naming the entry.
  r = extractArchive(base / "archive.tar.gz", target, {.maxEntryBytes = 1000});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "archive entry zavik is too large");

  // The junk file's name starts with "archive", so outside() ignores it.
  std::ofstream(base / "archive-junk.tar.gz") << "this is not an archive at all";
  EXPECT_FALSE(extractArchive(base / "archive-junk.tar.gz", target));
  EXPECT_FALSE(testArchive(base / "archive-junk.tar.gz"));
  EXPECT_TRUE(outside().empty());
}

}  // namespace
}  // namespace zv::update
