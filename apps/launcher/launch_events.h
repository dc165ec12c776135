// What the launcher's main task waits for once the server runs: the server's exit (one result,
// kept until a phase takes it, so no phase can miss it), the readiness result, a stop request
// from the launcher page and a stop signal. Each slot holds one value; a stop request that
// finds one pending is dropped, and no sender ever blocks. `mu_` guards every slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace velmo::launcher {

class LaunchEvents {
 public:
  enum class Kind { Exited, Ready, StopRequest, Signal };
  struct Event {
    Kind kind;
    platform::ExitStatus exit;  // Exited
    bool ready = false;         // Ready: true when the console answered, false on time-out
    int signal = 0;             // Signal
  };

  void Exited(const platform::ExitStatus& status);
  void Ready(bool ready);
  // False when a request is already pending.
  bool RequestStop();
  void Signal(int signo);

  // Takes the first pending event among the kinds, in the order given; waits for one at most
  // `limit` (nullopt after it).
  std::optional<Event> Wait(std::initializer_list<Kind> kinds,
                            std::chrono::milliseconds limit = std::chrono::milliseconds::max());

 private:
  std::optional<Event> TakeLocked(std::initializer_list<Kind> kinds);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<platform::ExitStatus> exit_;
  std::optional<bool> ready_;
  bool stop_requested_ = false;
  std::optional<int> signal_;
};

}  // namespace velmo::launcher
