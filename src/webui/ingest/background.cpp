#include "webui/ingest/background.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmo::webui {

namespace {
std::mutex mu;
std::condition_variable idle;
int running = 0;  // guarded by mu
}  // namespace

void runInBackground(std::function<void()> task) {
  {
    std::lock_guard lock(mu);
    ++running;
  }
  // Detached: a task ends with its backend call, whose deadline bounds it.
  std::thread([task = std::move(task)] {
    task();
    std::lock_guard lock(mu);
    if (--running == 0) idle.notify_all();
  }).detach();
}

bool waitForBackgroundTasks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  return idle.wait_for(lock, timeout, [] { return running == 0; });
}

}  // namespace velmo::webui
