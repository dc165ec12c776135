// The launcher's command line: nothing, to start Velmo, or a request for its usage or version,
// answered before anything starts or is written (no lock, no log, no desktop entry).
#pragma once

#include <string>
#include <vector>

namespace velmo::launcher {

struct LauncherCommand {
  enum class Kind { Run, Help, Version, Bad };
  Kind kind = Kind::Run;
  std::string argument;  // the first argument not understood (Bad)
};

LauncherCommand parseLauncherCommand(const std::vector<std::string>& args);

// The usage text, ending in a line break.
std::string launcherUsage();

// Answers a command other than Run on standard output (usage, version) or standard error (a bad
// argument, then the usage) and gives the exit code: 0, or 2 for a bad argument.
int answerLauncherCommand(const LauncherCommand& command);

}  // namespace velmo::launcher
