// Calls an action once the work it stands for has lasted a while, unless it is withdrawn first.
// The server watches a running request's socket for its client going away only once the
// request has taken longer than a short moment: a quick request then costs a lock, no timer and
// no wake-up. One thread ticks at that interval while anything is registered (or was a moment
// ago) and sleeps otherwise. `mu_` guards every member below it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velmo::http {

class LateCalls {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LateCalls(std::chrono::microseconds after) : after_(after) {}
  ~LateCalls() { Stop(); }
  LateCalls(const LateCalls&) = delete;
  LateCalls& operator=(const LateCalls&) = delete;

  // `action` runs on the ticking thread no sooner than `after` from now (and at most about two
  // intervals later), unless Withdraw(ticket) comes first. It must not call back into this.
  uint64_t Add(std::function<void()> action);
  // After this returns, the action either ran already or never will.
  void Withdraw(uint64_t ticket);
  // Drops what is registered and ends the thread.
  void Stop();

 private:
  struct Entry {
    Clock::time_point due;
    std::function<void()> action;
  };
  void Tick();

  const std::chrono::microseconds after_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;  // by ticket, which is also the order of their due times
  uint64_t next_ticket_ = 1;
  std::thread thread_;
  bool asleep_ = false;  // waiting without a time-out: an Add must wake it
  bool stopping_ = false;
};

}  // namespace velmo::http
