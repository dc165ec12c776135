// Ending a started program together with everything it started: the whole tree by force, a
// direct kill when that fails, up to 10 s for the program's exit (then a kill), and a check
// that nothing of the tree runs any more. Its console lines and log lines are those of the
// launcher's stop.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "platform/process.h"

namespace velmo::launcher {

struct TreeStopOutcome {
  bool exitedInTime = false;      // the program ended within the wait
  std::vector<int> stillRunning;  // members of its tree that outlived the stop
};

// awaitExit waits for the program's exit result for at most the given time.
TreeStopOutcome stopProcessTree(platform::Process& process,
                                const std::function<bool(std::chrono::milliseconds)>& awaitExit,
                                std::chrono::milliseconds exitWait = std::chrono::seconds(10));

// "12, 345"
std::string joinPids(const std::vector<int>& pids);

}  // namespace velmo::launcher
