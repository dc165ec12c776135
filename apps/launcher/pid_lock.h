// The launcher's single-instance lock: a file holding the holder's process id in decimal. A
// file whose id no longer runs, or that holds no positive number, is stale and taken over; a
// file that exists but cannot be read is an error, never taken over blindly.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::launcher {

struct LockRefused {
  base::Error error;
  bool liveHolder = false;  // another running process holds the lock
};

// At most two attempts. On success, the release: it removes the file only while it still holds
// the id written here. Errors: "failed to create lock file P: ...", "failed to read lock file
// P: ...", "another instance is already running (PID N)" (liveHolder), "could not acquire lock
// file P".
std::expected<std::function<void()>, LockRefused> acquirePIDLock(const std::string& path);

// Whether a process with this id runs, whatever its program; 0 or less never does.
bool isLauncherPIDAlive(int pid);

}  // namespace velmo::launcher
