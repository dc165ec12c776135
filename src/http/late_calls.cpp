#include "http/late_calls.h"

#include <utility>

namespace velmo::http {

uint64_t LateCalls::Add(std::function<void()> action) {
  std::lock_guard lock(mu_);
  if (stopping_) return 0;
  const uint64_t ticket = next_ticket_++;
  entries_.emplace(ticket, Entry{Clock::now() + after_, std::move(action)});
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Tick(); });
  } else if (asleep_) {
    asleep_ = false;
    cv_.notify_one();
  }
  return ticket;
}

void LateCalls::Withdraw(uint64_t ticket) {
  std::lock_guard lock(mu_);
  entries_.erase(ticket);
}

void LateCalls::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    entries_.clear();
    cv_.notify_one();
    thread.swap(thread_);
  }
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void LateCalls::Tick() {
  std::unique_lock lock(mu_);
  bool idle_once = false;  // the last tick found nothing: the next one may sleep for good
  while (!stopping_) {
    const auto now = Clock::now();
    // Run under the lock, so that a Withdraw that returns finds its action run or gone; and
    // let go of each at once: what an action holds must not wait for the next tick.
    while (!entries_.empty() && entries_.begin()->second.due <= now) {
      auto action = std::move(entries_.begin()->second.action);
      entries_.erase(entries_.begin());
      action();
    }
    if (entries_.empty()) {
      if (idle_once) {
        asleep_ = true;
        cv_.wait(lock, [this] { return stopping_ || !asleep_; });
        idle_once = false;
        continue;
      }
      idle_once = true;
      cv_.wait_for(lock, after_);
      continue;
    }
    idle_once = false;
    // Never sooner than one interval on: entries come and go many times per interval under
    // load, and each wake-up would cost more than the watch it saves.
    cv_.wait_until(lock, std::max(entries_.begin()->second.due, now + after_));
  }
}

}  // namespace velmo::http
