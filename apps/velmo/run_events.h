// What the run phase waits for: the HTTP listener's error, a stop signal (a real one or the web
// console's stop request), the end of the stdio session and the backend's death. Each is a
// queue of capacity 1: a second value while one is pending is dropped, and a send never blocks.
// `mu` guards every slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmo::app {

class RunEvents {
 public:
  enum class Kind { HTTPError, Signal, StdioEnded, BackendDied };
  struct Event {
    Kind kind;
    base::Error error;  // HTTPError; StdioEnded with an error
    bool failed = false;  // StdioEnded: the session ended with an error
    int signal = 0;       // Signal
  };

  void HTTPError(base::Error error) {
    Put([&] {
      if (!http_error_) http_error_ = std::move(error);
    });
  }
  // False when a signal is already pending.
  bool Signal(int signo) {
    bool taken = false;
    Put([&] {
      if (!signal_) {
        signal_ = signo;
        taken = true;
      }
    });
    return taken;
  }
  void StdioEnded(const base::Status& result) {
    Put([&] {
      if (!stdio_) stdio_ = result;
    });
  }
  void BackendDied() {
    Put([&] { backend_died_ = true; });
  }

  // Blocks until one event is pending and takes it.
  Event Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return http_error_ || signal_ || stdio_ || backend_died_; });
    if (http_error_) return Event{Kind::HTTPError, *std::exchange(http_error_, std::nullopt)};
    if (signal_) {
      Event e{Kind::Signal, {}};
      e.signal = *std::exchange(signal_, std::nullopt);
      return e;
    }
    if (stdio_) {
      auto result = *std::exchange(stdio_, std::nullopt);
      Event e{Kind::StdioEnded, result ? base::Error() : result.error()};
      e.failed = !result;
      return e;
    }
    backend_died_ = false;
    return Event{Kind::BackendDied, {}};
  }

 private:
  template <class Fn>
  void Put(Fn fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Error> http_error_;
  std::optional<int> signal_;
  std::optional<base::Status> stdio_;
  bool backend_died_ = false;
};

}  // namespace velmo::app
