/*
 * These tests check the launcher's log from the form of a single line up to whole sessions on
 * disk. Opening writes a header, closing writes a footer, and a later session appends to the same
 * file; lines logged while it is closed are dropped. The session test reads the file back through
 * a strict pattern, so a torn or interleaved line shows up as a mismatch.
 */
#include "launcher_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

#include "launcher_test_util.h"

namespace velmo::launcher {
namespace {

using testing::ReadText;

// Strips the prefix from each line and returns the messages in file order. A line that does not
// match is reported but still adds an empty message, so the positions of the later ones stay
// right.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  const RE2 form(R"(\[LAUNCHER\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (.*))");
  while (std::getline(in, line)) {
    std::string message;
    EXPECT_TRUE(RE2::FullMatch(line, form, &message)) << line;
    out.push_back(message);
  }
  return out;
}

TEST(LauncherLog, LineForm) {
  struct tm local {};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 4;
  local.tm_hour = 5;
  local.tm_min = 6;
  local.tm_sec = 7;
  // A negative value lets mktime decide whether daylight saving applies, so the local hour 5 is
  // read as 5 in the zone the test runs in.
  local.tm_isdst = -1;
  struct timespec when {
    // The second field is in nanoseconds: 89000 is 89 microseconds, printed as .000089.
    mktime(&local), 89000
  };
  EXPECT_EQ(formatLogLine("hello", when), "[LAUNCHER] 2025/03/04 05:06:07.000089 hello\n");
  // A message that ends with a line break gets no second one.
  EXPECT_EQ(formatLogLine("done\n", when), "[LAUNCHER] 2025/03/04 05:06:07.000089 done\n");
}

TEST(LauncherLog, SessionsAppendWithHeaderAndFooter) {
  testing::WorkingFolder folder;
  EXPECT_FALSE(launcherLogOpen());
  logLine("before the log exists");  // dropped

  ASSERT_TRUE(initLauncherLog().has_value());
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) logf("task {} line {}", t, i);
    });
  }
  for (auto& w : writers) w.join();
  closeLauncherLog();
  logLine("after the log closed");  // dropped

  ASSERT_TRUE(initLauncherLog().has_value());
  logLine("second session");
  closeLauncherLog();

  auto messages = Messages(ReadText(kLauncherLogFile));
  const std::string rule(70, '=');
  const std::vector<std::string> header = {rule, "LAUNCHER SESSION STARTED", platformLine(),
                                           "Working directory: " + folder.path().string(), rule};
  const std::vector<std::string> footer = {"LAUNCHER SESSION ENDED", rule};
  // The header has 5 lines and the footer 2, so two sessions give 14, plus 200 lines from the
  // writers and 1 from the second session: 215. Either of the dropped lines would raise the count.
  ASSERT_EQ(messages.size(), 2 * (header.size() + footer.size()) + 200 + 1);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), messages.begin()));
  // Every line of every task arrived whole, between the first header and footer.
  for (size_t i = header.size(); i < header.size() + 200; ++i)
    EXPECT_TRUE(messages[i].starts_with("task ")) << messages[i];
  // The first session fills 5 + 200 + 2 = 207 lines, so the second header starts at index 207 and
  // its one message is at 212.
  EXPECT_TRUE(std::equal(header.begin(), header.end(), messages.begin() + 207));
  EXPECT_EQ(messages[212], "second session");
  EXPECT_TRUE(std::equal(footer.begin(), footer.end(), messages.end() - 2));
}

TEST(LauncherLog, TheLogAndItsFolderBecomeTheOwnersAlone) {
  testing::WorkingFolder folder;
  // As an older version left them: readable to every user.
  testing::WriteText(folder.path() / "logs" / "velmo-launcher.log", "old session\n");
  ASSERT_EQ(::chmod((folder.path() / "logs").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder.path() / "logs" / "velmo-launcher.log").c_str(), 0644), 0);
  ASSERT_TRUE(initLauncherLog().has_value());
  closeLauncherLog();
  struct stat st {};
  ASSERT_EQ(::stat("logs", &st), 0);
  // The mask keeps the set-id and sticky bits as well, so an unexpected one of those also fails
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(kLauncherLogFile, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LauncherLog, AFolderInTheWayIsAnError) {
  testing::WorkingFolder folder;
  testing::WriteText(folder.path() / "logs", "a file, not a folder");
  auto opened = initLauncherLog();
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().what().starts_with("failed to create logs directory: "))
      << opened.error().what();
  EXPECT_FALSE(launcherLogOpen());
}

}  // namespace
}  // namespace velmo::launcher
