#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stop_token>

#include "platform/memory_return.h"

namespace velmo::platform {

namespace {

// Growth that is worth a trim; below it the allocator's own reuse is cheaper.
constexpr size_t kWorthReturning = 8 << 20;

}  // namespace

size_t PrivateResidentBytes() {
  // statm: size, resident, shared (file-backed) pages, ...
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const int got = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(f);
  if (got != 3 || resident < shared) return 0;
  return (resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void ReturnFreedMemory() { ::malloc_trim(0); }

FreedMemoryReturn::FreedMemoryReturn()
    : task_([](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        size_t floor = PrivateResidentBytes();  // after the last return, or at start
        size_t last = floor;
        std::unique_lock lock(mu);
        for (;;) {
          cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
          if (stop.stop_requested()) return;
          const size_t now = PrivateResidentBytes();
          if (now < floor) floor = now;
          // Still growing: a burst is under way, and what it frees it will use again.
          const bool settled = now <= last;
          last = now;
          if (!settled || now < floor + kWorthReturning) continue;
          ReturnFreedMemory();
          floor = last = PrivateResidentBytes();
        }
      }) {}

}  // namespace velmo::platform
