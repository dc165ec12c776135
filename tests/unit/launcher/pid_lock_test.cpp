/*
 * These tests take the launcher's lock file in a temporary folder and check who may hold it. A
 * successful call writes the process id into the file and returns a function that removes it, but
 * only while the file still holds that id. A failure tells a live holder, reported with its id,
 * from a file that could not be opened at all.
 */
#include "pid_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher_test_util.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::WriteText;

// The id of a process that has ended and been reaped.
int EndedPid() {
  // The child leaves through _exit so that it does not run the test program's exit handlers or
  // flush its copied buffers. Waiting for it matters: until it is reaped, an ended process still
  // has its id and can look alive.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

const std::string kOwn = std::to_string(getpid());

TEST(PidLock, TakesAFreshLockAndReleasesOnlyItsOwn) {
  testing::WorkingFolder folder;
  auto release = acquirePIDLock("velmo-launcher.lock");
  ASSERT_TRUE(release.has_value()) << release.error().error.what();
  EXPECT_EQ(ReadText("velmo-launcher.lock"), kOwn);  // no line break
  (*release)();
  EXPECT_FALSE(fs::exists("velmo-launcher.lock"));

  // Rewritten by someone else in the meantime: left alone.
  release = acquirePIDLock("velmo-launcher.lock");
  ASSERT_TRUE(release.has_value());
  WriteText(folder.path() / "velmo-launcher.lock", "424242");
  (*release)();
  EXPECT_EQ(ReadText("velmo-launcher.lock"), "424242");
}

TEST(PidLock, ALockNoLauncherHoldsIsTakenOver) {
  // The last case is this process's own id in a file that no call here has locked, as can happen
  // when an id is used again. It is taken over, unlike the same content in the next test, where
  // the lock is really held.
  const std::string cases[] = {std::to_string(EndedPid()), "not a pid", "", "0", "-5",
                               // a running program that is not a launcher
                               std::to_string(getppid()), kOwn};
  for (const auto& content : cases) {
    testing::WorkingFolder folder;
    WriteText(folder.path() / "velmo-launcher.lock", content);
    auto release = acquirePIDLock("velmo-launcher.lock");
    ASSERT_TRUE(release.has_value()) << '"' << content << "\": " << release.error().error.what();
    EXPECT_EQ(ReadText("velmo-launcher.lock"), kOwn);
    (*release)();
  }
}

TEST(PidLock, ALiveHolderIsAnotherInstance) {
  testing::WorkingFolder folder;
  auto held = acquirePIDLock("velmo-launcher.lock");
  ASSERT_TRUE(held.has_value());
  // The second call comes from the same process, and holding the lock already does not let it
  // through.
  auto refused = acquirePIDLock("velmo-launcher.lock");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().liveHolder);
  EXPECT_EQ(refused.error().holderPid, getpid());
  EXPECT_EQ(refused.error().error.what(), "another instance is already running (PID " + kOwn + ")");
  EXPECT_EQ(ReadText("velmo-launcher.lock"), kOwn);
  (*held)();
}

TEST(PidLock, ALockThatCannotBeOpenedIsAnErrorNotAnotherInstance) {
  testing::WorkingFolder folder;
  // A folder in the lock's place cannot be opened as a file; it stays.
  fs::create_directory("velmo-launcher.lock");
  auto unopenable = acquirePIDLock("velmo-launcher.lock");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_FALSE(unopenable.error().liveHolder);
  EXPECT_EQ(unopenable.error().error.what(),
            "failed to create lock file velmo-launcher.lock: Is a directory");
  EXPECT_TRUE(fs::is_directory("velmo-launcher.lock"));

  // The missing parent folder is not created; the call fails and passes on the system's reason.
  auto uncreatable = acquirePIDLock("missing-folder/velmo-launcher.lock");
  ASSERT_FALSE(uncreatable.has_value());
  EXPECT_FALSE(uncreatable.error().liveHolder);
  EXPECT_EQ(uncreatable.error().error.what(),
            "failed to create lock file missing-folder/velmo-launcher.lock: No such file or "
            "directory");
}

}  // namespace
}  // namespace velmo::launcher
