#include "log_tails.h"

#include <gtest/gtest.h>

#include "launcher_log.h"
#include "launcher_test_util.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::CaptureStdout;
using testing::ReadText;
using testing::WriteText;

// Runs fn with the launcher log open; gives what was printed and what was logged.
std::pair<std::string, std::string> PrintedAndLogged(const std::function<void()>& fn) {
  EXPECT_TRUE(initLauncherLog().has_value());
  std::string printed = CaptureStdout(fn);
  closeLauncherLog();
  return {printed, ReadText(kLauncherLogFile)};
}

TEST(LogTails, PrintsTheLastThirtyPiecesAndCopiesEveryErrorLine) {
  testing::WorkingFolder folder;
  std::string log = "ERROR at the very top\n";
  for (int i = 2; i <= 45; ++i) log += "line " + std::to_string(i) + "\n";
  WriteText("logs/velmo-go.log", log);

  auto [printed, logged] = PrintedAndLogged(showGoLogs);
  // 45 lines and a line break at the end: 46 pieces, the last one empty.
  std::string expected = "\n  Go Server Log (last 30 lines):\n  " + std::string(57, '-') + "\n";
  for (int i = 17; i <= 45; ++i) expected += "  line " + std::to_string(i) + "\n";
  expected += "  " + std::string(57, '-') + "\n\n";
  EXPECT_EQ(printed, expected);
  EXPECT_NE(logged.find("Attempting to read Go logs from: logs/velmo-go.log"), std::string::npos);
  EXPECT_NE(logged.find("Go log file contains 46 total lines, showing last 30"), std::string::npos);
  // Not in the tail, copied all the same.
  EXPECT_NE(logged.find("GO-ERROR: ERROR at the very top"), std::string::npos);
  EXPECT_NE(logged.find("Found 1 error lines in Go logs"), std::string::npos);
}

TEST(LogTails, ErrorWordsDifferPerFile) {
  testing::WorkingFolder folder;
  const std::string lines =
      "  an error in lower case  \nFATAL crash\nCRITICAL thing\nWARNING only\n";
  WriteText("logs/velmo-go.log", lines);
  WriteText("logs/velmo-python.log", lines);
  auto [goPrinted, goLogged] = PrintedAndLogged(showGoLogs);
  EXPECT_NE(goLogged.find("GO-ERROR: an error in lower case\n"), std::string::npos);
  EXPECT_NE(goLogged.find("GO-ERROR: FATAL crash"), std::string::npos);
  EXPECT_EQ(goLogged.find("GO-ERROR: CRITICAL"), std::string::npos);
  EXPECT_NE(goLogged.find("Found 2 error lines in Go logs"), std::string::npos);

  fs::remove(kLauncherLogFile);
  auto [pyPrinted, pyLogged] = PrintedAndLogged(showPythonLogs);
  EXPECT_EQ(pyLogged.find("PYTHON-ERROR: an error"), std::string::npos);
  EXPECT_NE(pyLogged.find("PYTHON-ERROR: FATAL crash"), std::string::npos);
  EXPECT_NE(pyLogged.find("PYTHON-ERROR: CRITICAL thing"), std::string::npos);
  EXPECT_NE(pyLogged.find("Found 2 error lines in Python logs"), std::string::npos);
}

TEST(LogTails, MissingEmptyAndUnreadableFiles) {
  testing::WorkingFolder folder;
  auto [missing, missingLog] = PrintedAndLogged(showPythonLogs);
  EXPECT_EQ(missing, "  (Python log file not found at logs/velmo-python.log)\n");
  EXPECT_NE(missingLog.find("Python log file does not exist - service may not have started"),
            std::string::npos);

  fs::remove(kLauncherLogFile);
  WriteText("logs/velmo-go.log", " \n\n");
  auto [empty, emptyLog] = PrintedAndLogged(showGoLogs);
  EXPECT_EQ(empty, "");
  EXPECT_NE(emptyLog.find("Go log file is empty"), std::string::npos);

  fs::remove(kLauncherLogFile);
  fs::remove("logs/velmo-go.log");
  fs::create_directory("logs/velmo-go.log");
  auto [unreadable, unreadableLog] = PrintedAndLogged(showGoLogs);
  EXPECT_EQ(unreadable, "  (Could not read Go log file)\n");
  EXPECT_NE(
      unreadableLog.find("Failed to read Go log file: read logs/velmo-go.log: Is a directory"),
      std::string::npos);
}

TEST(LogTails, PortInUseHintFromAnyLineOfTheBackendLog) {
  testing::WorkingFolder folder;
  std::string log = "  Qdrant port already in use: 6333  \n";
  for (int i = 0; i < 40; ++i) log += "later line\n";
  WriteText("logs/velmo-python.log", log);
  auto [printed, logged] = PrintedAndLogged(showPythonLogs);
  EXPECT_NE(
      printed.find("\033[31m\033[1m  QDRANT INIT ERROR: PORT IN USE\033[0m\n"
                   "\033[33m  A Qdrant instance is already running on 127.0.0.1:6333.\033[0m\n"
                   "\033[33m  Qdrant port already in use: 6333\033[0m\n"
                   "\033[33m  Please stop the existing Qdrant process and restart "
                   "Velmo.\033[0m\n"),
      std::string::npos)
      << printed;
}

}  // namespace
}  // namespace velmo::launcher
