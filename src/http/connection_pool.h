// The HTTP server's task queue: one thread per open connection, made on demand and kept for
// reuse, up to a cap. A fixed small pool would let a few long-lived event streams or idle
// keep-alive connections (each holds its thread for up to the idle time) starve every other
// client. Beyond the cap, connections wait in order for a free thread. Shutdown runs what is
// queued, then joins every thread. `mu` guards every member below it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace velmo::http {

class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  [[nodiscard]] size_t Threads() const;

 private:
  void Work();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velmo::http
