// The readiness wait: the web console is asked for its page every interval until it answers
// HTTP 200 or the limit has passed. Each failed attempt moves the page's progress from 65
// towards 95 and rewrites one console line.
#pragma once

#include <chrono>

namespace velmo::launcher {

struct ReadinessTiming {
  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds requestTimeout{5000};
  std::chrono::milliseconds limit{90000};
};

// The limit from LAUNCHER_READY_TIMEOUT (a duration text) when set and valid, else 90 s.
ReadinessTiming readinessTimingFromEnvironment();

// True at the first HTTP 200 of the web console address; false once the limit has passed.
bool waitForServices(const ReadinessTiming& timing);

}  // namespace velmo::launcher
