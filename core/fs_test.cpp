#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace zv;
namespace stdfs = std::filesystem;

TEST(Fs, AtomicWriteSetsModeAndNeverTears) {
  auto dir = stdfs::temp_directory_path() / ("zv-fs-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::ensureDir(dir / "sub", stdfs::perms::owner_all));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto file = dir / "sub" / "f.json";
  std::vector<std::thread> writers;
  std::atomic<bool> stop{false};
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([&, w] {
      std::string body(4096 + w * 1000, char('a' + w));
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(fs::writeFileAtomic(file, body, stdfs::perms::owner_read | stdfs::perms::owner_write));
    });
  std::thread reader([&] {
    while (!stop) {
      auto r = fs::readFile(file);
      if (!r) continue;
      ASSERT_FALSE(r->empty());
      EXPECT_EQ(r->find_first_not_of((*r)[0]), std::string::npos) << "torn file";
      EXPECT_EQ(r->size(), 4096 + size_t((*r)[0] - 'a') * 1000);
    }
  });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t leftovers = 0;
  for (auto& e : stdfs::directory_iterator(dir / "sub")) leftovers += e.path() != file;
  EXPECT_EQ(leftovers, 0u);
  EXPECT_FALSE(fs::readFile(dir / "missing"));
  EXPECT_FALSE(fs::writeFileAtomic(dir / "nodir" / "x", "x", stdfs::perms::owner_read));
  stdfs::remove_all(dir);
}
