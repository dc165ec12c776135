/*
 * These tests write service logs into a temporary folder, run the functions that show them, and
 * compare two outputs: the tail printed for the user and the error lines copied into the
 * launcher's log. The start mark is shared by the whole program, so the test that sets it clears
 * it again at its end. The launcher's log is appended to, which is why tests that show logs more
 * than once delete it in between.
 */
#include "log_tails.h"

#include <gtest/gtest.h>

#include <fstream>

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
  // The log is opened before the capture and closed after it, so that only fn's own output lands
  // in the printed half. Closing comes before reading, so the logged half also holds the session's
  // footer.
  EXPECT_TRUE(initLauncherLog().has_value());
  std::string printed = CaptureStdout(fn);
  closeLauncherLog();
  return {printed, ReadText(kLauncherLogFile)};
}

TEST(LogTails, PrintsTheLastThirtyPiecesAndCopiesEveryErrorLine) {
  testing::WorkingFolder folder;
  // The only error line comes first, well outside the last 30 pieces, so finding it in the
  // launcher's log proves that the search for errors covers more than the printed tail.
  std::string log = "2026-12-18T06:00:00+00:00 ERR at the very top\n";
  for (int i = 2; i <= 45; ++i) log += "line " + std::to_string(i) + "\n";
  WriteText("logs/velmo-go.log", log);

  auto [printed, logged] = PrintedAndLogged(showGoLogs);
  // 45 lines and a line break at the end: 46 pieces, the last one empty.
  std::string expected = "\n  Go Server Log (last 30 lines):\n  " + std::string(57, '-') + "\n";
  // The last 30 of 46 pieces are numbers 17 to 46. The 46th is empty and is not printed, which
  // leaves 29 lines here although the title and the logged count say 30.
  for (int i = 17; i <= 45; ++i) expected += "  line " + std::to_string(i) + "\n";
  expected += "  " + std::string(57, '-') + "\n\n";
  EXPECT_EQ(printed, expected);
  EXPECT_NE(logged.find("Attempting to read Go logs from: logs/velmo-go.log"), std::string::npos);
  EXPECT_NE(logged.find("Go log file contains 46 total lines, showing last 30"), std::string::npos);
  // Not in the tail, copied all the same.
  EXPECT_NE(logged.find("GO-ERROR: 2026-12-18T06:00:00+00:00 ERR at the very top"),
            std::string::npos);
  EXPECT_NE(logged.find("Found 1 error lines in Go logs"), std::string::npos);
}

// A line is an error by the level it was logged at, in each file's own form; the words in it
// (a file named error.rs, an exception's name) do not count.
TEST(LogTails, ALinesLevelDecidesWhetherItIsAnError) {
  testing::WorkingFolder folder;
  // The first two lines carry error words only in a file name or a quoted value, and the last has
  // no level at all. Only the ERR and FTL lines may count, which gives the 2 expected below.
  WriteText("logs/velmo-go.log",
            "2026-12-18T06:00:01+00:00 INF Created ingestion job file_name=/src/error.rs\n"
            "2026-12-18T06:00:02+00:00 WRN Health check failed error=\"ERROR: slow\"\n"
            "2026-12-18T06:00:03+00:00 ERR Failed to auto-start Python service\n"
            "2026-12-18T06:00:04+00:00 FTL HTTP server error\n"
            "  an error in lower case, FATAL in capitals\n");
  // The same traps in the Python form, where the level stands in brackets: ERROR in a path,
  // CRITICAL inside a warning's text and a traceback line without a level. Again 2 lines count.
  WriteText("logs/velmo-python.log",
            "2026-12-18 06:00:01,100 [INFO] velmo: Ingestion complete: path=/x/ERROR.md\n"
            "2026-12-18 06:00:02,100 [WARNING] velmo: CRITICAL word in a warning\n"
            "2026-12-18 06:00:03,100 [ERROR] velmo: Cannot listen on 127.0.0.1:1\n"
            "Traceback (most recent call last): RuntimeError\n"
            "2026-12-18 06:00:04,100 [CRITICAL] velmo: Cannot open the knowledge base\n");
  auto [goPrinted, goLogged] = PrintedAndLogged(showGoLogs);
  EXPECT_NE(goLogged.find("GO-ERROR: 2026-12-18T06:00:03+00:00 ERR Failed to auto-start"),
            std::string::npos);
  EXPECT_NE(goLogged.find("GO-ERROR: 2026-12-18T06:00:04+00:00 FTL HTTP server error"),
            std::string::npos);
  EXPECT_NE(goLogged.find("Found 2 error lines in Go logs"), std::string::npos) << goLogged;

  // Without this the second result would also contain the Go session, since opening the log
  // appends to what is there.
  fs::remove(kLauncherLogFile);
  auto [pyPrinted, pyLogged] = PrintedAndLogged(showPythonLogs);
  EXPECT_NE(pyLogged.find("PYTHON-ERROR: 2026-12-18 06:00:03,100 [ERROR] velmo: Cannot listen"),
            std::string::npos);
  EXPECT_NE(pyLogged.find("PYTHON-ERROR: 2026-12-18 06:00:04,100 [CRITICAL] velmo: Cannot open"),
            std::string::npos);
  EXPECT_NE(pyLogged.find("Found 2 error lines in Python logs"), std::string::npos) << pyLogged;
}

// Only what this start wrote counts: earlier runs' errors and an old port clash are neither
// printed nor copied; a file rotated since the start (now shorter) is read whole.
TEST(LogTails, OnlyThisStartsLinesCount) {
  testing::WorkingFolder folder;
  WriteText("logs/velmo-go.log", "2026-12-17T10:00:00+00:00 ERR old failure\n");
  WriteText("logs/velmo-python.log",
            "2026-12-17 10:00:00,000 [ERROR] velmo: Ingestion failed: /a.bin: binary\n"
            "Qdrant port already in use: 6333\n");
  // Both files already hold content at this point, and what they hold now must be left out of the
  // tails below.
  markLogTailsStart();
  {
    // The stream is a temporary that closes at the end of the statement, so the new line is on
    // disk before the log is read. Appending keeps the old lines in front of it, where the mark
    // has to hide them.
    std::ofstream(fs::path("logs/velmo-python.log"), std::ios::app)
        << "2026-12-18 06:00:00,000 [ERROR] velmo: Cannot listen on 127.0.0.1:1\n";
    // Rotated: a new, shorter file.
    WriteText("logs/velmo-go.log", "2026-12-18T06:00:00+00:00 ERR new\n");
  }
  auto [pyPrinted, pyLogged] = PrintedAndLogged(showPythonLogs);
  EXPECT_EQ(pyPrinted.find("old"), std::string::npos) << pyPrinted;
  EXPECT_EQ(pyPrinted.find("binary"), std::string::npos) << pyPrinted;
  // The capitals come from the heading of the port hint, so this checks that the old port line
  // before the mark does not bring up the hint.
  EXPECT_EQ(pyPrinted.find("QDRANT"), std::string::npos) << pyPrinted;
  EXPECT_NE(pyPrinted.find("  2026-12-18 06:00:00,000 [ERROR] velmo: Cannot listen"),
            std::string::npos);
  EXPECT_NE(pyLogged.find("Found 1 error lines in Python logs"), std::string::npos) << pyLogged;

  fs::remove(kLauncherLogFile);
  auto [goPrinted, goLogged] = PrintedAndLogged(showGoLogs);
  // The old Go log had 42 bytes and the new one has 34. Reading on from the old length would find
  // nothing, so the new line appears only if the shorter file is read from its start.
  EXPECT_NE(goPrinted.find("ERR new"), std::string::npos) << goPrinted;
  EXPECT_NE(goLogged.find("Found 1 error lines in Go logs"), std::string::npos) << goLogged;

  // Later tests of this program start from no mark.
  fs::remove("logs/velmo-go.log");
  fs::remove("logs/velmo-python.log");
  // With both files gone, marking again leaves no old length behind. Otherwise a later test's log
  // could lose its first lines.
  markLogTailsStart();
}

TEST(LogTails, MissingEmptyAndUnreadableFiles) {
  testing::WorkingFolder folder;
  auto [missing, missingLog] = PrintedAndLogged(showPythonLogs);
  EXPECT_EQ(missing, "  (Python log file not found at logs/velmo-python.log)\n");
  EXPECT_NE(missingLog.find("Python log file does not exist - service may not have started"),
            std::string::npos);

  fs::remove(kLauncherLogFile);
  // White space alone counts as empty: nothing is printed, not even the title, and only the
  // launcher's log says why.
  WriteText("logs/velmo-go.log", " \n\n");
  auto [empty, emptyLog] = PrintedAndLogged(showGoLogs);
  EXPECT_EQ(empty, "");
  EXPECT_NE(emptyLog.find("Go log file is empty"), std::string::npos);

  fs::remove(kLauncherLogFile);
  fs::remove("logs/velmo-go.log");
  // On Linux a folder can be opened for reading but the read itself fails, so this reaches the
  // read error and not the case of a missing file, even when the tests run as root.
  fs::create_directory("logs/velmo-go.log");
  auto [unreadable, unreadableLog] = PrintedAndLogged(showGoLogs);
  EXPECT_EQ(unreadable, "  (Could not read Go log file)\n");
  EXPECT_NE(
      unreadableLog.find("Failed to read Go log file: read logs/velmo-go.log: Is a directory"),
      std::string::npos);
}

TEST(LogTails, PortInUseHintFromAnyLineOfTheBackendLog) {
  testing::WorkingFolder folder;
  // 40 lines follow the hint's line, so it lies outside the printed tail and must be found by a
  // search of the whole text. The spaces around it check that it is trimmed before it goes into
  // the coloured hint.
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
