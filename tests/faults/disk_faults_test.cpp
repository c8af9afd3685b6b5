// Disk faults of the credential store: a full file system answers a clear error and keeps the previous
// file; a writer killed with SIGKILL at any moment never leaves a torn or empty token file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "api/testing/api_fixture.h"
#include "core/fs.h"
#include "identity/credentials.h"

namespace stdfs = std::filesystem;

namespace {

// Fills the file system holding dir until it refuses one more byte.
void fill(const stdfs::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

size_t entries(const stdfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

// ZV_FULL_DIR: an empty small file system of its own (tests/faults/disk-ns-run mounts a tmpfs there).
TEST(DiskFaults, FullFileSystemKeepsThePreviousTokens) {
  const char* dir = std::getenv("ZV_FULL_DIR");
  if (!dir) GTEST_SKIP() << "needs ZV_FULL_DIR (run through tests/faults/disk-ns-run)";
  const stdfs::path root(dir);
  ::setenv("HOME", (root / "home").c_str(), 1);
  stdfs::create_directories(root / "home");
  auto app = zv::NewApp(nullptr, nullptr);
  ASSERT_TRUE(zv::SaveTokens(*app, "access-1", "refresh-1"));
  const auto tokenDir = stdfs::path(zv::configDir());
  const size_t before = entries(tokenDir);
  fill(root);

  auto r = zv::SaveTokens(*app, std::string(256 * 1024, 'n'), "refresh-2");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("No space left on device"), std::string::npos) << r.error().text();
  auto kept = zv::LoadTokens(*app);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->accessToken, "access-1");
  EXPECT_EQ((*kept)->refreshToken, "refresh-1");
  EXPECT_EQ(entries(tokenDir), before) << "a temporary file was left behind";

  // Room again: the next save works.
  stdfs::remove(root / "filler");
  ASSERT_TRUE(zv::SaveTokens(*app, "access-3", "refresh-3"));
  EXPECT_EQ((*zv::LoadTokens(*app))->accessToken, "access-3");
}

TEST(DiskFaults, KillDuringTokenWritesNeverTearsTheFile) {
  zv::test::TempHome home;
  std::mt19937 rng(std::random_device{}());
  const int runs = std::getenv("ZV_KILL_RUNS") ? std::atoi(std::getenv("ZV_KILL_RUNS")) : 200;
  for (int i = 0; i < runs; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(ZV_TOKEN_WRITER, ZV_TOKEN_WRITER, nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[8] = {};
    ASSERT_EQ(::read(out[0], buf, 6), 6) << "writer did not start";
    ::close(out[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself";

    auto app = zv::NewApp(nullptr, nullptr);
    auto t = zv::LoadTokens(*app);
    ASSERT_TRUE(t.has_value()) << "run " << i << ": " << t.error().text();
    ASSERT_TRUE(t->has_value()) << "run " << i << ": token file empty";
    const auto& p = **t;
    bool whole = (p.accessToken == std::string(64 * 1024, 'a') && p.refreshToken == "ra") ||
                 (p.accessToken == std::string(96 * 1024, 'b') && p.refreshToken == "rb");
    ASSERT_TRUE(whole) << "run " << i << ": torn token file (" << p.accessToken.size() << " bytes)";
  }
  // Killed writers leave their temporary files; the token file itself is whole.
  SUCCEED();
}
