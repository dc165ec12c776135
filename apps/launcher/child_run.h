// One child of the set-up, run to its end within a time limit: a child that runs out of time is
// stopped with its whole tree and counts as failed. While it runs, a stop of the launcher ends it
// too. Its output is collected, or goes where the launcher's own output goes (the log).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmo::launcher {

enum class ChildOutput {
  Collect,        // standard output and error together, returned
  CollectStdout,  // standard output returned, standard error dropped
  Log,            // both into the launcher log (and the console of an interactive launcher)
  Console,        // both onto the launcher's own standard streams
};

struct ChildCommand {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment; empty: the launcher's own
  ChildOutput output = ChildOutput::Collect;
  std::chrono::milliseconds limit{30000};
};

struct ChildResult {
  // Empty on success; else why it failed: the start failure, "exit status 1", "signal: killed",
  // or "timed out after 30s".
  std::string error;
  std::string output;  // what was collected (at most 1 MiB)
  [[nodiscard]] bool ok() const { return error.empty(); }
};

ChildResult runChild(const ChildCommand& command);

// The launcher's environment at this moment with the package installer's quiet settings on top:
// PIP_PROGRESS_BAR=off, PIP_DISABLE_PIP_VERSION_CHECK=1, PYTHONUNBUFFERED=1.
std::vector<std::string> pipEnvironment();

// One package installer run (`interpreter -m pip ...`, `interpreter -m ensurepip`): the
// interpreter with the arguments in pipEnvironment(), output into the launcher log, within the
// installer limit.
ChildResult runPip(const std::string& interpreter, const std::vector<std::string>& args);

// The time limits of the set-up's children, from LAUNCHER_PROBE_TIMEOUT (version probes and
// nvidia-smi, default 30s), LAUNCHER_STEP_TIMEOUT (virtual environment, import test, CUDA check,
// default 5m) and LAUNCHER_INSTALL_TIMEOUT (package installer runs, default 60m); a value that is
// not a positive duration text gives the default.
struct SetupLimits {
  std::chrono::milliseconds probe{std::chrono::seconds(30)};
  std::chrono::milliseconds step{std::chrono::minutes(5)};
  std::chrono::milliseconds install{std::chrono::minutes(60)};
};
SetupLimits setupLimits();

}  // namespace velmo::launcher
