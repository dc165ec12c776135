/*
 * Checks what the launcher prints about an installation and whether it may start. Each case lays
 * out files in a working folder of its own, asks whether the set-up has to run, then runs the
 * validation and compares its printed lines and its result. The two answers are separate: an
 * installation can pass the validation and still need its set-up. The files are mostly empty,
 * because it is their presence that decides.
 */
#include "installation_check.h"

#include <gtest/gtest.h>

#include "launcher_test_util.h"
#include "output_reader.h"
#include "setup_check.h"

namespace velmo::launcher {
namespace {

namespace fs = std::filesystem;

using testing::CaptureStdout;
using testing::WriteText;

// The label is filled up to 40 columns inside its colour codes, so the signs line up. A failed
// item has a bold label and a yellow hint, a warning a dim label and a dim hint; without a hint
// there is no second line.
TEST(CheckLine, KindsAndPadding) {
  EXPECT_EQ(checkLine(CheckResult::Passed, "Configuration (.env)"),
            "  \033[2mConfiguration (.env)                    \033[0m \033[32m+\033[0m\n");
  EXPECT_EQ(checkLine(CheckResult::Failed, "Configuration (.env)", "Copy .env.example to .env"),
            "  \033[1mConfiguration (.env)                    \033[0m \033[31m!\033[0m\n"
            "    \033[33mCopy .env.example to .env\033[0m\n");
  EXPECT_EQ(checkLine(CheckResult::Warning, "Qdrant database", "hint"),
            "  \033[2mQdrant database                         \033[0m \033[33m~\033[0m\n"
            "    \033[2mhint\033[0m\n");
}

struct Installation {
  bool venv;
  bool bundled;
  bool marker;  // the install marker of the interpreter in use
  bool env;
  bool qdrant;
};

// Paths are relative, so the caller must already be in the test's working folder. With both
// interpreters present the marker goes to the bundled one, since that is the one in use.
void Make(const Installation& inst) {
  if (inst.venv) WriteText(".venv/bin/python", "");
  if (inst.bundled) WriteText("bin/python/bin/python3", "");
  if (inst.marker) {
    WriteText(inst.bundled ? "bin/python/.velmo_deps_installed" : ".venv/.velmo_deps_installed",
              "ok");
  }
  if (inst.env) WriteText(".env", "");
  if (inst.qdrant) WriteText("bin/qdrant", "");
}

TEST(ValidateEnvironment, ReportsEveryItemAndFailsOnInterpreterOrSettings) {
  struct Case {
    Installation inst;
    bool passes;
    bool setupNeeded;
    std::vector<std::string> lines;  // the check's lines, colour codes removed
  };
  const std::string pad(40, ' ');
  auto line = [&](std::string label, const char* sign) {
    // Fills the label up to 40 columns: "Qdrant database" has 15 characters and gets 25 spaces. A
    // label longer than 40 would make substr throw.
    return "  " + label + pad.substr(label.size()) + " " + sign;
  };
  const Case cases[] = {
      {{true, false, true, true, true},
       true,
       false,
       {line("Python environment (.venv)", "+"), line("Configuration (.env)", "+"),
        line("Qdrant database", "+")}},
      // A virtual environment whose set-up never finished passes the check, but the set-up runs
      // again first.
      {{true, false, false, true, true},
       true,
       true,
       {line("Python environment (.venv)", "+"), line("Configuration (.env)", "+"),
        line("Qdrant database", "+")}},
      // No vector database program: the backend's own index, nothing to download.
      {{true, false, true, true, false},
       true,
       false,
       {line("Python environment (.venv)", "+"), line("Configuration (.env)", "+"),
        line("Search index (built into the backend)", "+")}},
      {{true, false, false, false, true},
       false,
       true,
       {line("Python environment (.venv)", "+"), line("Configuration (.env)", "!"),
        "    Copy .env.example to .env", line("Qdrant database", "+")}},
      {{false, false, false, true, true},
       false,
       true,
       {line("Python environment (.venv)", "!"),
        "    Re-run setup: the virtual environment is missing", line("Configuration (.env)", "+"),
        line("Qdrant database", "+")}},
      // The private runtime wins over a virtual environment; without its marker it fails.
      {{true, true, false, true, true},
       false,
       true,
       {line("Python environment (bundled)", "!"),
        "    Re-run setup: bundled Python dependencies not installed",
        line("Configuration (.env)", "+"), line("Qdrant database", "+")}},
      {{false, true, true, true, true},
       true,
       false,
       {line("Python environment (bundled)", "+"), line("Configuration (.env)", "+"),
        line("Qdrant database", "+")}},
  };
  for (const auto& c : cases) {
    // Made anew inside the loop, so no file of one case is left for the next.
    testing::WorkingFolder folder;
    Make(c.inst);
    // Asked before the validation, which creates the data and log folders, so the answer rests on
    // the laid-out files alone.
    EXPECT_EQ(checkSetupNeeded(), c.setupNeeded);
    bool passed = false;
    std::string out = stripAnsi(CaptureStdout([&] { passed = validateEnvironment(); }));
    EXPECT_EQ(passed, c.passes) << out;
    std::string expected;
    for (const auto& l : c.lines) expected += l + "\n";
    // The whole output is compared, so an extra line or a different order fails too.
    EXPECT_EQ(out, expected);
    // The data and log folders are there afterwards.
    EXPECT_TRUE(fs::is_directory("data"));
    EXPECT_TRUE(fs::is_directory("logs"));
  }
}

TEST(ValidateEnvironment, AnUnexaminableSettingsFileCountsAsPresent) {
  testing::WorkingFolder folder;
  WriteText(".venv/bin/python", "");
  WriteText(".venv/.velmo_deps_installed", "ok");
  // A link to itself exists but cannot be examined.
  fs::create_symlink(".env", ".env");
  bool passed = false;
  // Following the link ends in a loop error, not in "not found". The file therefore counts as
  // present, and neither the validation nor the set-up check reports it as missing.
  CaptureStdout([&] { passed = validateEnvironment(); });
  EXPECT_TRUE(passed);
  EXPECT_FALSE(checkSetupNeeded());
}

}  // namespace
}  // namespace velmo::launcher
