// The supervisor's rules for automatic restarts, with no process, lock or clock of its own: the
// budget (restarts since the last healthy check, at most the configured number), the back-off
// before each, one restart at a time, an exit during a restart taken up by that restart rather
// than dropped, and a port held by another user's program, which spends nothing. Once an exit
// finds the budget spent the policy has given up, until a healthy check or a new spawn; callers
// are then told how many crashes it took. Not synchronised: the ServiceManager holds it under
// its own mutex.
#pragma once

#include <chrono>
#include <string>

namespace velmo::services {

// Pause before the automatic restart with this many restarts already made: 5 s, 15 s, 30 s,
// then 30 s for any later one; a negative count counts as 0.
std::chrono::nanoseconds restartBackoff(int restartCount);

// What calls for a restart: the backend's process ended, or its health checks failed.
enum class RestartCause { Exit, HealthChecks };

class RestartPolicy {
 public:
  enum class Verdict {
    Restart,    // go ahead after `backoff`; counted as attempt `attempt`
    Busy,       // one is under way (an exit is taken up by it: see Finish)
    Exhausted,  // the budget is spent until the next healthy check
    PortHeld,   // another user's program holds the port: nothing can start, nothing is spent
  };
  struct Decision {
    Verdict verdict = Verdict::Busy;
    std::chrono::nanoseconds backoff{};
    int attempt = 0;
  };

  explicit RestartPolicy(int maxRestarts) : max_(maxRestarts) {}

  // A backend this supervisor started has crashed (ended while nothing stopped it).
  void Crashed() { ++crashes_; }
  Decision Request(RestartCause cause, bool portHeld);
  // The granted restart is over. spent: a start was made (successful or not); otherwise (the
  // backend was started or stopped by someone else meanwhile, or another user's program took
  // the port) it is given back. True when an exit came in meanwhile: ask again for it.
  bool Finish(bool spent);
  // A healthy check: the whole budget is back.
  void Healthy();
  // A backend was spawned: whoever started it, the policy has not given up on it.
  void Spawned() { gaveUp_ = false; }

  [[nodiscard]] bool InProgress() const { return inProgress_; }
  [[nodiscard]] bool Exhausted() const { return count_ >= max_; }
  [[nodiscard]] int Count() const { return count_; }
  [[nodiscard]] bool GaveUp() const { return gaveUp_; }
  // "The backend stopped after 4 crashes; start it from the Status page".
  [[nodiscard]] std::string GaveUpText() const;

 private:
  const int max_;
  int count_ = 0;    // restarts since the last healthy check
  int crashes_ = 0;  // crashes since the last healthy check
  bool inProgress_ = false;
  bool exitDuringRestart_ = false;
  bool gaveUp_ = false;
};

}  // namespace velmo::services
