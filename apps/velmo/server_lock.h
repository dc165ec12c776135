// One HTTP-serving server per installation root. The lock is an advisory lock on `velmo.lock`,
// held for the life of the process, with the holder's process id written into it for the
// messages. Only a live holder blocks: a file left by a server that was killed is free whatever
// id it names. The release removes the file only while it still holds our own id, so a lock
// taken over by a later server is left alone.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::app {

using ReleaseFunc = std::function<void()>;

// Errors: "another instance is already running (PID N)", "failed to create lock file P: ...",
// "could not acquire lock file P".
base::Result<ReleaseFunc> acquireServerLock(const std::string& lockPath);

// Whether a refusal of acquireServerLock means a running server holds the lock (rather than a
// lock file that cannot be made or kept).
bool lockHeldByAnotherServer(const base::Error& refusal);

}  // namespace velmo::app
