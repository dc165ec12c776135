// The fatal start-up path: log the failure, show "Startup Failed" to every HTTP request for
// 2 s, stop the backend the server started, release the lock, end with exit code 1.
// The process-wide references it reads (the swappable handler and the lock's release function)
// are written once during start-up, from the entry's task, before any other task reads them.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/swappable_handler.h"
#include "logging/logger.h"
#include "server_lock.h"
#include "services/service_manager.h"

namespace velmo::app {

void setProcessSwappableHandler(http::swappableHandler* handler);
void setProcessLockRelease(ReleaseFunc release);
// Runs the lock's release function once, when a lock was taken.
void releaseProcessLock();

// Any argument but the reason may be null.
[[noreturn]] void fatalExit(const logging::Logger* logger, services::ServiceManager* manager,
                            const config::Config* cfg, std::string_view reason,
                            const base::Error* error);

// The newest `count` message texts of the backend's line buffer, oldest first.
std::vector<std::string> recentPythonLines(const services::ServiceManager& manager, int count);

// Flushes the standard streams and ends the process at once: no destructor of a running task
// is waited for.
[[noreturn]] void exitProcess(int code);

}  // namespace velmo::app
