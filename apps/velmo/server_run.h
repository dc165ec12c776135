// The server's life from command line to exit: start-up in its fixed order, the run phase of
// its transports and the graceful shutdown. It owns, until the process ends, the settings, the
// logger, the metrics collector, the service manager, the RPC client, the MCP server, the router
// and the swappable handler in front of it. Returns only for a bad command line or a failure
// before logging exists; every other end goes through exitProcess or fatalExit.
#pragma once

#include <string_view>

namespace velmo::app {

inline constexpr std::string_view kServerVersion = "v0.9.52";

int runServer(int argc, char** argv);

// Starts the graceful shutdown as an interrupt would: puts an interrupt into the run phase's
// signal queue without blocking. A second call while one is pending, or a call before the
// queue exists, does nothing. For the web console's stop request; safe from any task.
void shutdownFunc();

}  // namespace velmo::app
