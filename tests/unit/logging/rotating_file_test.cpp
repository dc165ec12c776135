/*
 * Drives a size-limited log file in a temporary folder and then looks at what is on disk: which
 * backups exist, what they are called and what they hold. Most tests pass in a fixed clock, which
 * makes backup names and ages predictable. A write that would pass the maximum first moves the
 * current file aside under a time stamp, then goes into a new file.
 */
#include "logging/rotating_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "log_test_util.h"

using namespace std::chrono_literals;
using namespace velmo::logging;
using namespace velmo::logging::testing;

namespace {

std::vector<std::string> Backups(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name != "velmo-go.log") names.push_back(name);
  }
  // Directory order is unspecified. The stamps have fixed width, so sorting by name also puts the
  // backups oldest first.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(RotatingFile, RenamesWithTheUtcStampAndStartsANewFile) {
  TempDir dir;
  // 2026-03-04T05:06:07.089Z
  auto now = std::chrono::system_clock::from_time_t(1772600767) + 89ms;
  // The arguments after the path are the maximum size in bytes, the number of backups to keep, the
  // age limit in days and the clock.
  RotatingFile file(dir.path() + "/velmo-go.log", 20, 5, 0, [&] { return now; });
  ASSERT_TRUE(file.Write("0123456789\n"));  // 11 bytes
  ASSERT_TRUE(file.Write("abcdefgh\n"));    // 20: exactly the maximum, no rotation
  EXPECT_TRUE(Backups(dir.path()).empty());
  // 20 bytes are in the file and 5 more would make 25, so the rotation comes before this write and
  // the line opens the new file.
  ASSERT_TRUE(file.Write("next\n"));  // would pass 20
  EXPECT_EQ(Backups(dir.path()), std::vector<std::string>{"velmo-go-2026-03-04T05-06-07.089.log"});
  EXPECT_EQ(ReadFile(dir.path() + "/velmo-go-2026-03-04T05-06-07.089.log"),
            "0123456789\nabcdefgh\n");
  EXPECT_EQ(ReadFile(dir.path() + "/velmo-go.log"), "next\n");
}

TEST(RotatingFile, KeepsTheBackupCountAndNeverOverwritesABackup) {
  TempDir dir;
  auto now = std::chrono::system_clock::from_time_t(1772600767);
  // The clock stands still: rotations within one millisecond still get distinct names.
  RotatingFile file(dir.path() + "/velmo-go.log", 10, 5, 0, [&] { return now; });
  // Each line is exactly 10 bytes, the maximum, so every write after the first rotates.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(file.Write("line " + std::to_string(i) + "...\n"));
  auto names = Backups(dir.path());
  ASSERT_EQ(names.size(), 5u);
  // Six rotations made six backups; the oldest (line 0) went.
  EXPECT_EQ(ReadFile(dir.path() + "/" + names.front()), "line 1...\n");
  EXPECT_EQ(ReadFile(dir.path() + "/" + names.back()), "line 5...\n");
  EXPECT_EQ(ReadFile(dir.path() + "/velmo-go.log"), "line 6...\n");
  for (const auto& name : names)
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(velmo-go-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")));
}

TEST(RotatingFile, DeletesBackupsPastTheAgeLimitAndLeavesOtherFiles) {
  TempDir dir;
  auto now = std::chrono::system_clock::from_time_t(1772600767);
  // All five files are created at the same moment, so the age can only come from the stamp in the
  // name. The last three lack either the stamp or the log's own prefix and must survive.
  for (const char* name :
       {"velmo-go-2026-02-01T00-00-00.000.log",  // 31 days old
        "velmo-go-2026-03-03T00-00-00.000.log",  // 1 day old
        "velmo-go.json", "velmo-go-notes.log", "other-2020-01-01T00-00-00.000.log"}) {
    std::ofstream(dir.path() + "/" + name) << "x";
  }
  // The 1 MiB maximum rules out a rotation here, so old backups must go without one. A count of 0
  // does not mean keeping none: the one-day-old backup stays.
  RotatingFile file(dir.path() + "/velmo-go.log", 1 << 20, 0, 30, [&] { return now; });
  ASSERT_TRUE(file.Write("first\n"));
  EXPECT_EQ(Backups(dir.path()), (std::vector<std::string>{"other-2020-01-01T00-00-00.000.log",
                                                           "velmo-go-2026-03-03T00-00-00.000.log",
                                                           "velmo-go-notes.log", "velmo-go.json"}));
}

TEST(RotatingFile, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir dir;
  std::ofstream(dir.path() + "/velmo-go.log") << "0123456789";
  // The 10 bytes already there count: 10 + 4 passes 12, so the first write rotates.
  RotatingFile file(dir.path() + "/velmo-go.log", 12, 5, 0);
  ASSERT_TRUE(file.Write("abc\n"));
  EXPECT_EQ(Backups(dir.path()).size(), 1u);
  EXPECT_EQ(ReadFile(dir.path() + "/velmo-go.log"), "abc\n");
  // A line longer than the maximum still gets written, alone in its file.
  std::string big(40, 'z');
  ASSERT_TRUE(file.Write(big));
  EXPECT_EQ(ReadFile(dir.path() + "/velmo-go.log"), big);
}
