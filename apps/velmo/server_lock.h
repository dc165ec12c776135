// One HTTP-serving server per installation root: the lock file holds the holder's process id.
// The exclusive create is the one atomic step between processes; a file whose holder is gone
// (or that holds no id) is taken over silently. The release function removes the file only while
// it still holds our own id, so a lock taken over by a later server is left alone.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmo::app {

using ReleaseFunc = std::function<void()>;

base::Result<ReleaseFunc> acquireServerLock(const std::string& lockPath);

// True when pid > 0 names a running process (an exited, unreaped one does not count).
bool isServerPIDAlive(long pid);

}  // namespace velmo::app
