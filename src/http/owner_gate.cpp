/*
 * Queues jobs and runs them one at a time on a single thread that the first Offer starts. Offer
 * and Run share waiting_ and full_: Offer raises full_ when the line reaches capacity, and Run
 * lowers it when it next takes a job and then reports room.
 */
#include "http/owner_gate.h"

#include <utility>

namespace velmo::http {

OwnerGate::Offered OwnerGate::Offer(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    job = nullptr;  // what it holds (a socket) goes now, outside the lock
    return Offered::kStopped;
  }
  waiting_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_one();
  if (waiting_.size() >= capacity_) {
    full_ = true;
    return Offered::kTakenNowFull;
  }
  return Offered::kTaken;
}

void OwnerGate::Stop() {
  std::deque<std::function<void()>> dropped;
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(waiting_);
    thread.swap(thread_);
    cv_.notify_one();
  }
  // The dropped jobs are destroyed here, after mu_ is released, as their destructors may do work
  // of their own.
  dropped.clear();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // stopped by its own job: Run sees stopping_ and returns
  } else {
    thread.join();
  }
}

void OwnerGate::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    auto job = std::move(waiting_.front());
    waiting_.pop_front();
    const bool room = std::exchange(full_, false);
    lock.unlock();
    // Called before the job, so that accepting can resume while the job runs, and without mu_, so
    // the callback may call Offer.
    if (room && on_room_) on_room_();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace velmo::http
