#include "http/worker_pool.h"

#include <chrono>
#include <utility>

namespace velmo::http {

void WorkerPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  Idle* w = nullptr;
  if (spinner_) {
    w = std::exchange(spinner_, nullptr);  // awake already: no wake-up to pay
  } else if (!idle_.empty()) {
    w = idle_.back();
    idle_.pop_back();
  }
  if (w) {
    w->job = std::move(fn);
    w->cv.notify_one();
    // Last: a spinning thread takes its job on seeing this, and `w` may be gone after it.
    w->woken.store(true, std::memory_order_release);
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
      if (spinner_ == nullptr) {
        spinner_ = &me;
        lock.unlock();
        if (SpinFor(me)) {
          job = std::move(me.job);  // enqueue is done with `me`: no lock to take
          job();
          lock.lock();
          continue;
        }
        lock.lock();
        // Not handed a job while awake: sleep like the others (unless one came just now).
        if (spinner_ == &me) {
          spinner_ = nullptr;
          idle_.push_back(&me);
        }
      } else {
        idle_.push_back(&me);
      }
      me.cv.wait(lock, [&] { return me.woken.load() || stopping_; });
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

// A job that comes within a moment of the last is taken without sleeping: going to sleep and
// being woken costs tens of microseconds, more than the spin, and a client that sends its
// next request as soon as it has a reply (an assistant's tool calls, a page's scripts) would
// pay it each time. One thread at most stays awake so, or under load the spinning threads
// would take the processors the busy ones need.
bool WorkerPool::SpinFor(Idle& me) {
  constexpr auto kSpin = std::chrono::microseconds(200);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (me.woken.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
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

bool WorkerPool::HasRoom() const {
  std::lock_guard lock(mu_);
  return spinner_ != nullptr || !idle_.empty() || threads_.size() < max_threads_;
}

}  // namespace velmo::http
