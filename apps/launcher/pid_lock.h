// The launcher's single-instance lock: an advisory lock on `velmo-launcher.lock`, held for the
// life of the process, with the holder's process id written into it. Only a live holder blocks:
// a file left by a launcher that was killed is free whatever id it names, even the id of some
// unrelated running program.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::launcher {

struct LockRefused {
  base::Error error;
  bool liveHolder = false;  // another running process holds the lock
  int holderPid = 0;        // its id, when it wrote one
};

// On success, the release: it removes the file only while it still holds the id written here.
// Errors: "failed to create lock file P: ...", "another instance is already running (PID N)"
// (liveHolder), "could not acquire lock file P".
std::expected<std::function<void()>, LockRefused> acquirePIDLock(const std::string& path);

}  // namespace velmo::launcher
