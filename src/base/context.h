// Cancellation scopes with deadlines, shared by every long operation (RPC calls, MCP tool
// calls, background jobs). A scope ends when it is cancelled, when its parent ends, or when its
// deadline passes. Callbacks registered with OnDone run once when the scope is cancelled
// (explicitly or through a parent); a passed deadline is seen through Done, Wait and Deadline,
// which is how RPCs and waits honour it. Thread-safe; share through Context::Ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmo::base {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using Clock = std::chrono::steady_clock;

  // Never ends on its own.
  static Ptr Background();
  static Ptr WithCancel(const Ptr& parent);
  static Ptr WithTimeout(const Ptr& parent, std::chrono::nanoseconds timeout);
  static Ptr WithDeadline(const Ptr& parent, Clock::time_point deadline);

  ~Context();

  void Cancel();
  [[nodiscard]] bool Cancelled() const;  // cancelled explicitly or through a parent
  [[nodiscard]] bool Done() const;       // cancelled or past the deadline
  // The earliest deadline of this scope and its ancestors.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Blocks until the scope is done or the time has passed; gives Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs fn once on cancellation (at once when already cancelled). Gives an id for Remove.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);

 private:
  Context(Ptr parent, std::optional<Clock::time_point> deadline);
  void Link();

  const Ptr parent_;
  const std::optional<Clock::time_point> deadline_;  // own deadline merged with the parent's
  uint64_t parent_hook_ = 0;
  mutable std::mutex mu_;  // guards cancelled_, callbacks_, next_id_
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
};

}  // namespace velmo::base
