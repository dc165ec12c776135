/*
 * Checks the lock file that keeps a second server from starting: taking it, being refused, taking
 * over a stale one and giving it back. acquireServerLock returns either a release function or an
 * error, and lockHeldByAnotherServer tells a refusal by a running server from other errors. The
 * tests show that the id written in the file does not by itself make a lock held, and that
 * releasing respects a file whose content has changed.
 */
#include "server_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmo::app {
namespace {

namespace fs = std::filesystem;

class ServerLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test its own folder, also when test processes
    // run side by side.
    dir = fs::temp_directory_path() /
          ("velmo-lock-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "velmo.lock").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void Write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  std::string path;
  // The text a held lock file must contain, since the tests take the lock in their own process.
  const std::string own = std::to_string(::getpid());
};

// A process id that is certainly not running: a child that has ended and been reaped.
pid_t DeadPID() {
  pid_t child = fork();
  // _exit, not exit: the child must not run the exit handlers or flush the buffers it copied from
  // the test process.
  if (child == 0) _exit(0);
  // Until it is reaped, an ended child still occupies its id and would look like an existing
  // process.
  waitpid(child, nullptr, 0);
  return child;
}

TEST_F(ServerLockTest, CreatesTheFileWithOurIdAndReleasesIt) {
  auto release = acquireServerLock(path);
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(Read(), own);  // the bare id, no line end
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  (*release)();
  EXPECT_FALSE(fs::exists(path));
  (*release)();  // a second release of a missing file is harmless
}

TEST_F(ServerLockTest, RefusesWhileAServerHoldsItAndNamesIt) {
  auto first = acquireServerLock(path);
  ASSERT_TRUE(first);
  auto second = acquireServerLock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another instance is already running (PID " + own + ")");
  EXPECT_TRUE(lockHeldByAnotherServer(second.error()));
  EXPECT_EQ(Read(), own);
  (*first)();
}

TEST_F(ServerLockTest, ALockNoServerHoldsIsTakenOverSilently) {
  // Left by a server that was killed, or naming a live process of another program.
  const std::string stale[] = {
      std::to_string(DeadPID()), std::to_string(::getppid()), "1", "garbage", "", own};
  for (const auto& text : stale) {
    SCOPED_TRACE("lock held '" + text + "'");
    Write(text);
    auto release = acquireServerLock(path);
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_EQ(Read(), own);
    (*release)();
  }
}

TEST_F(ServerLockTest, ReportsLocksThatCannotBeMade) {
  // Puts a non-empty folder where the lock file should be, so the path can neither be opened for
  // writing nor removed as an empty folder.
  fs::create_directories(fs::path(path) / "inside");
  auto release = acquireServerLock(path);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message,
            "failed to create lock file " + path + ": open " + path + ": is a directory");
  // Not a running server: the refusal must not be worded as one.
  EXPECT_FALSE(lockHeldByAnotherServer(release.error()));

  const std::string missing = (dir / "no-such-dir" / "velmo.lock").string();
  release = acquireServerLock(missing);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().message, "failed to create lock file " + missing + ": open " + missing +
                                         ": no such file or directory");
}

TEST_F(ServerLockTest, ReleaseLeavesALockTakenOverByAnotherServer) {
  auto release = acquireServerLock(path);
  ASSERT_TRUE(release);
  // Replaces the id while our release function is still pending; release must then leave the file
  // alone.
  Write("424242");
  (*release)();
  EXPECT_EQ(Read(), "424242");
}

}  // namespace
}  // namespace velmo::app
