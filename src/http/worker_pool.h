// The HTTP server's handler threads: made on demand and kept for reuse, up to a cap, so the I/O
// threads never wait on a handler. A fixed small pool would let a few long-lived event streams
// (each holds its thread while it is open) or slow backend calls starve every other request.
// Beyond the cap, requests wait in order for a free thread. A thread just done with a job stays
// awake a moment and takes the next one first; other idle threads sleep until a job comes, and
// the one idle the shortest time takes it, so a steady trickle of requests keeps running on one
// warm thread instead of going round all of them. Shutdown runs what is queued, then joins
// every thread. `mu` guards every member below it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> fn);
  void shutdown();

  [[nodiscard]] size_t Threads() const;
  // Whether a job enqueued now would start at once (an idle thread, or room for a new one).
  [[nodiscard]] bool HasRoom() const;

 private:
  // A sleeping thread, on its own stack: its wake-up and the job handed to it.
  struct Idle {
    std::condition_variable cv;
    std::function<void()> job;
    std::atomic<bool> woken{false};
  };

  void Work();
  static bool SpinFor(Idle& me);

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // waiting for a thread
  std::vector<std::thread> threads_;
  std::vector<Idle*> idle_;  // the most recently idle last
  Idle* spinner_ = nullptr;  // the one idle thread still awake, first to get a job
  bool stopping_ = false;
};

}  // namespace velmo::http
