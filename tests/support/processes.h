// Looking at another process from a test: whether it still runs, and the process id a program
// wrote into a file for the test to find.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/net.h"
#include "support/text.h"

namespace velmo::testing {

// True while the process runs; one that has exited but is not reaped yet does not count.
inline bool ProcessRuns(int pid) {
  const std::string status =
      ReadText(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// The id in the file once one is there, waiting at most `limit` for it; 0 when none came.
inline int PidFromFile(const std::filesystem::path& file, std::chrono::nanoseconds limit) {
  int pid = 0;
  WaitUntil([&] { return (pid = std::atoi(ReadText(file).c_str())) > 0; }, limit);
  return pid;
}

}  // namespace velmo::testing
