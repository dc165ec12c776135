#include "platform/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/text.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;
using Kind = LockRefusal::Kind;
using velmo::testing::ReadText;
using velmo::testing::WriteText;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("velmo-lockfile-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "app.lock").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void Write(const std::string& text) { WriteText(path, text); }
  std::string Read() { return ReadText(path); }

  fs::path dir;
  std::string path;
  const std::string own = std::to_string(::getpid());
};

// A child that takes the lock and then waits to be killed; returns once it holds it.
pid_t HolderChild(const std::string& path) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    auto lock = AcquireLockFile(path);
    char ok = lock ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  ::close(ready[0]);
  return child;
}

TEST_F(LockFileTest, WritesOurIdAndTheReleaseRemovesOnlyOurOwnFile) {
  auto release = AcquireLockFile(path);
  ASSERT_TRUE(release);
  EXPECT_EQ(Read(), own);  // the bare id, no line end
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  (*release)();
  EXPECT_FALSE(fs::exists(path));
  (*release)();  // a second release is harmless

  // Rewritten by someone else meanwhile: left alone, and the lock is free all the same.
  release = AcquireLockFile(path);
  ASSERT_TRUE(release);
  Write("424242");
  (*release)();
  EXPECT_EQ(Read(), "424242");
  auto again = AcquireLockFile(path);
  ASSERT_TRUE(again);
  (*again)();
}

TEST_F(LockFileTest, ALiveHolderBlocksAndNamesItsId) {
  auto held = AcquireLockFile(path);
  ASSERT_TRUE(held);
  // Another open of the file, even in this process, is another would-be holder.
  auto refused = AcquireLockFile(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Held);
  EXPECT_EQ(refused.error().holderPid, ::getpid());
  EXPECT_EQ(Read(), own);

  // The same from another process.
  (*held)();
  pid_t child = HolderChild(path);
  refused = AcquireLockFile(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Held);
  EXPECT_EQ(refused.error().holderPid, child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(LockFileTest, WhatNoLiveProcessHoldsIsTakenOverWhateverItNames) {
  // A holder killed without its release leaves its id behind; the lock went with it.
  pid_t killed = HolderChild(path);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  EXPECT_EQ(Read(), std::to_string(killed));

  const std::string left[] = {
      std::to_string(killed),
      std::to_string(::getppid()),  // a live process of another program
      "1",                          // init: always alive
      own,
      "garbage",
      "",
      "-12",
  };
  for (const auto& text : left) {
    SCOPED_TRACE("lock file held '" + text + "'");
    Write(text);
    auto release = AcquireLockFile(path);
    ASSERT_TRUE(release);
    EXPECT_EQ(Read(), own);
    (*release)();
  }
}

// The probe names a live holder, sees no holder in a missing file or one left behind, and
// leaves the lock as it found it: free for the next taker, the file untouched.
TEST_F(LockFileTest, TheHolderProbeNamesOnlyALiveHolderAndTakesNothing) {
  EXPECT_EQ(LockFileHolder(path), std::nullopt);  // no file
  EXPECT_FALSE(fs::exists(path));

  pid_t child = HolderChild(path);
  EXPECT_EQ(LockFileHolder(path), std::optional<int>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // Left behind by the killed holder: no holder, and the file stays as it was.
  EXPECT_EQ(LockFileHolder(path), std::nullopt);
  EXPECT_EQ(Read(), std::to_string(child));
  auto release = AcquireLockFile(path);
  ASSERT_TRUE(release);
  EXPECT_EQ(LockFileHolder(path), std::optional<int>(::getpid()));
  (*release)();
}

TEST_F(LockFileTest, AFileThatCannotBeOpenedIsAnError) {
  fs::create_directories(fs::path(path) / "inside");
  auto refused = AcquireLockFile(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Failed);
  EXPECT_EQ(refused.error().op, "open");
  EXPECT_EQ(refused.error().err, EISDIR);

  refused = AcquireLockFile((dir / "no-such-dir" / "app.lock").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Failed);
  EXPECT_EQ(refused.error().err, ENOENT);
}

}  // namespace
}  // namespace velmo::platform
