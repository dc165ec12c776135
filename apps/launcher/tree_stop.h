// Stopping a started program the way a person would: a terminate request to the program itself
// (it ends what it started, the server its backend), up to 10 s for its exit, and only then the
// rest of its tree by force, naming in the log every process that had to be forced. A check
// follows that nothing of the tree runs any more. Its console lines and log lines are those of
// the launcher's stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace velmo::launcher {

struct TreeStopOutcome {
  bool exitedInTime = false;      // the program ended within the wait
  std::vector<int> forced;        // members of its tree that had to be killed
  std::vector<int> stillRunning;  // members of its tree that outlived even that
};

// awaitExit waits for the program's exit result for at most the given time.
TreeStopOutcome stopProcessTree(platform::Process& process,
                                const std::function<bool(std::chrono::milliseconds)>& awaitExit,
                                std::chrono::milliseconds exitWait = std::chrono::seconds(10));

// "12, 345"
std::string joinPids(const std::vector<int>& pids);

}  // namespace velmo::launcher
