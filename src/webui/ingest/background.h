// The console's short-lived background tasks (an upload's backend call, a folder ingestion's,
// a retry's): each runs on its own thread after the reply has gone out. They are counted, so
// that tests can wait until every task has finished before the objects the tasks use go away.
#pragma once

#include <chrono>
#include <functional>

namespace velmo::webui {

void runInBackground(std::function<void()> task);

// Waits until no task runs, at most timeout; gives whether none runs.
bool waitForBackgroundTasks(std::chrono::milliseconds timeout);

}  // namespace velmo::webui
