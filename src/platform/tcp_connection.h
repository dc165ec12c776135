// A TCP connection this process makes itself, for a caller that checks who is on the other end
// before it hands the connected descriptor on (the gRPC channel to the backend takes it over),
// and a way to sleep until that other end hangs up. Descriptors given back are the caller's.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace velmo::platform {

// Connects to "host:port" ("[v6]:port" too) within the time-out, trying each address the host
// name gives. The descriptor is blocking and close-on-exec.
base::Result<int> ConnectTcp(const std::string& address, std::chrono::milliseconds timeout);

// Wakes a thread waiting in WaitForHangUp from any other thread. Signals do not queue beyond
// one: several before the next wait wake it once.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Signal();

 private:
  friend bool WaitForHangUp(int fd, Wakeup& wakeup, std::chrono::milliseconds timeout);

  // Whether the other end of the connection `fd` has closed or reset it already; does not wait.
  bool HasHungUp(int fd);
  int read_ = -1;
  int write_ = -1;
};

// Waits until the other end of the connection `fd` closes or resets it (true), or until the
// wakeup is signalled or the time-out passes (false). fd -1 waits for the other two alone; a
// negative time-out waits without end.
bool WaitForHangUp(int fd, Wakeup& wakeup, std::chrono::milliseconds timeout);

// Whether the other end of the connection `fd` has closed or reset it already; does not wait.
bool HasHungUp(int fd);

}  // namespace velmo::platform
