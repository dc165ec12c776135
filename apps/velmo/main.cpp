// velmo: the MCP server of a local knowledge base, over HTTP and/or standard input and output.
#include <absl/synchronization/mutex.h>

#include "server_run.h"

int main(int argc, char** argv) {
  // Debian's abseil is built with its lock-order tracking on, which every mutex gRPC takes pays
  // for on each RPC; it is a debugging aid the server has no use for.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return velmo::app::runServer(argc, argv);
}
