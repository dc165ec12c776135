// Memory freed after a burst goes back to the system. The allocator keeps what a burst of large
// requests freed for reuse, in every arena a thread used, so a process that once served such a
// burst would hold its peak for good. A task of its own looks once a second; when the process's
// private resident memory has grown by more than a few MiB since it last looked and has stopped
// growing (the burst is over), it has the allocator hand its free pages back. Never on a request's
// path, and at most once a second.
#pragma once

#include <cstddef>
#include <thread>

namespace velmo::platform {

class FreedMemoryReturn {
 public:
  // Starts the task; the destructor stops it (task_ asks it to stop and joins it).
  FreedMemoryReturn();
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

 private:
  std::jthread task_;
};

// The process's private resident memory in bytes (resident pages not backed by a file).
size_t PrivateResidentBytes();

// Has the allocator give its free pages back to the system now.
void ReturnFreedMemory();

}  // namespace velmo::platform
