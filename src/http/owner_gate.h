// Where an accepted socket waits until its owner is known, before it counts as a connection:
// one thread runs the waiting jobs in the order given, so a flood of another user's connections
// costs one owner lookup each and never a slot of the connection cap. At most `capacity` jobs
// wait; the listener stops accepting while the line is full (the kernel's backlog then holds
// the newcomers) and is told when there is room again. `mu_` guards every member below it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace velmo::http {

class OwnerGate {
 public:
  // `on_room` runs on the gate's thread when a job is taken from a line that was full.
  OwnerGate(size_t capacity, std::function<void()> on_room)
      : capacity_(capacity == 0 ? 1 : capacity), on_room_(std::move(on_room)) {}
  ~OwnerGate() { Stop(); }
  OwnerGate(const OwnerGate&) = delete;
  OwnerGate& operator=(const OwnerGate&) = delete;

  enum class Offered { kTaken, kTakenNowFull, kStopped };
  // kTakenNowFull: taken, and the caller should offer nothing more until on_room. A job offered
  // after Stop is dropped (destroyed unrun).
  Offered Offer(std::function<void()> job);

  // Drops the jobs still waiting, lets the running one finish and ends the thread.
  void Stop();

 private:
  void Run();

  const size_t capacity_;
  const std::function<void()> on_room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> waiting_;
  std::thread thread_;
  bool full_ = false;  // the caller was told the line is full and waits for on_room
  bool stopping_ = false;
};

}  // namespace velmo::http
