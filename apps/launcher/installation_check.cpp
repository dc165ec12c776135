/*
 * Runs the checks in a fixed order and reports each one twice: as a console line formatted by
 * checkLine and as an entry in the launcher log. `.env`, `bin/qdrant` and `data` are relative
 * paths, so the working folder must already be the installation when validateEnvironment runs. A
 * failed item does not stop the later ones, which lets the user see every problem in one run.
 */
#include "installation_check.h"

#include <fmt/format.h>

#include <filesystem>

#include "console.h"
#include "launcher_log.h"
#include "setup_check.h"

namespace velmo::launcher {

// A label shorter than 40 is padded, so "Configuration (.env)" with 20 characters gets 20 spaces
// and the signs line up; a longer one is not cut and pushes its sign right. `hint` is ignored for
// Passed.
std::string checkLine(CheckResult result, const std::string& label, const std::string& hint) {
  switch (result) {
    case CheckResult::Passed:
      return fmt::format("  {}{:<40}{} {}+{}\n", style::dim, label, style::reset, style::green,
                         style::reset);
    case CheckResult::Failed:
      return fmt::format("  {}{:<40}{} {}!{}\n    {}{}{}\n", style::bold, label, style::reset,
                         style::red, style::reset, style::yellow, hint, style::reset);
    case CheckResult::Warning:
      return fmt::format("  {}{:<40}{} {}~{}\n    {}{}{}\n", style::dim, label, style::reset,
                         style::yellow, style::reset, style::dim, hint, style::reset);
  }
  return "";
}

bool validateEnvironment() {
  bool interpreterOk = false;
  // A bundled interpreter takes precedence: when one is found but not ready, the check fails
  // without trying the virtual environment.
  if (std::string bundled = findBundledPython(); !bundled.empty()) {
    logf("Checking bundled Python at: {}", bundled);
    interpreterOk = isBundledPythonReady();
    if (interpreterOk) {
      print(checkLine(CheckResult::Passed, "Python environment (bundled)"));
      logLine("Bundled Python OK");
    } else {
      print(checkLine(CheckResult::Failed, "Python environment (bundled)",
                      "Re-run setup: bundled Python dependencies not installed"));
      logLine("VALIDATION FAILED: bundled Python deps marker missing");
    }
  } else {
    const std::string venv = venvPython();
    logf("Checking Python venv at: {}", venv);
    interpreterOk = !pathMissing(venv);
    if (interpreterOk) {
      print(checkLine(CheckResult::Passed, "Python environment (.venv)"));
      logLine("Python venv OK");
    } else {
      print(checkLine(CheckResult::Failed, "Python environment (.venv)",
                      "Re-run setup: the virtual environment is missing"));
      logf("VALIDATION FAILED: Python venv not found at {}", venv);
    }
  }

  const bool envOk = !pathMissing(".env");
  if (envOk) {
    print(checkLine(CheckResult::Passed, "Configuration (.env)"));
    logLine(".env OK");
  } else {
    print(checkLine(CheckResult::Failed, "Configuration (.env)", "Copy .env.example to .env"));
    logLine("VALIDATION FAILED: .env not found");
  }

  logLine("Checking Qdrant binary...");
  const std::string qdrant = "bin/qdrant";
  if (pathMissing(qdrant)) {
    // Nothing downloads one: without the program the backend keeps its index itself.
    print(checkLine(CheckResult::Passed, "Search index (built into the backend)"));
    logf("Qdrant not found at {} - the backend keeps its own search index", qdrant);
  } else {
    print(checkLine(CheckResult::Passed, "Qdrant database"));
    logf("Qdrant found at: {}", qdrant);
  }

  std::error_code ec;
  // The overload with `ec` reports failure without throwing, and failing to make either folder
  // does not change the result.
  std::filesystem::create_directories("data", ec);
  (void)makePrivateLogFolder();
  return interpreterOk && envOk;
}

}  // namespace velmo::launcher
