// Stopping the vector database that a backend this server started may have started beside it,
// found through `qdrant.pid` in the installation root. Only a file written during this backend's
// run and naming a process that looks like the vector database leads to a signal; any other
// file is removed without one. A shared vector database is never stopped. No state of its own:
// the ServiceManager serialises the calls.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "logging/logger.h"

namespace velmo::services {

// DATA_DOCUMENTS_QDRANT_SHARED, else QDRANT_SHARED: 1/true/yes/on in any case. Read at each call.
bool isQdrantShared();
// QDRANT_HTTP_PORT when a whole number above 0, else 6333.
int getQdrantHTTPPort();

// backendStarted: when the current backend was started (the zero time: never).
base::Status stopQdrant(const std::string& rootDir,
                        std::chrono::system_clock::time_point backendStarted,
                        const logging::Logger& log);

}  // namespace velmo::services
