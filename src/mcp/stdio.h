// MCP over a pair of file descriptors (standard input and output by default): one JSON message
// per line each way, and nothing else written to the output. Tool calls and resource reads run
// on their own threads, so a slow call does not hold up the ones behind it.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace velmo::mcp {

// Serves one session until the input ends (after the calls in progress have answered) or
// `ctx` ends (calls in progress are cancelled). Fails only when the input cannot be read or
// the output cannot be written.
base::Status RunStdio(Server& server, const base::Context::Ptr& ctx, int in_fd = 0,
                      int out_fd = 1);

}  // namespace velmo::mcp
