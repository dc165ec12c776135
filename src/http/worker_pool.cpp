#include "http/worker_pool.h"

#include <utility>

namespace velmo::http {

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    Idle* w = idle_.back();
    idle_.pop_back();
    w->job = std::move(fn);
    w->woken = true;
    w->cv.notify_one();
    return;
  }
  jobs_.push_back(std::move(fn));
  if (threads_.size() < max_threads_ && !stopping_) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (stopping_) {
      return;
    } else {
      Idle me;
      idle_.push_back(&me);
      me.cv.wait(lock, [&] { return me.woken || stopping_; });
      if (!me.woken) {
        std::erase(idle_, &me);
        continue;  // stopping: run what is queued, then end
      }
      job = std::move(me.job);
    }
    lock.unlock();
    job();
    lock.lock();
  }
}

void WorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    for (Idle* w : idle_) w->cv.notify_one();
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace velmo::http
