// MCP over a pair of file descriptors (standard input and output by default): one JSON message
// per line each way, and nothing else written to the output. Tool calls and resource reads run
// on their own threads, so a slow call does not hold up the ones behind it; up to
// StdioLimits::max_calls run at once, later ones wait their turn in arrival order.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "mcp/server.h"

namespace velmo::mcp {

struct StdioLimits {
  // Calls running at once, each on a thread of its own.
  int max_calls = 64;
  // Calls waiting for one of those threads; with this many waiting, input is not read until one
  // starts, so a client sending calls faster than they finish cannot grow the queue without a
  // bound. A waiting call that the client cancels is dropped unanswered.
  size_t max_waiting = 1024;
};

// Serves one session until the input ends (after the calls in progress and waiting have
// answered) or `ctx` ends (calls in progress are cancelled). Fails only when the input cannot
// be read or the output cannot be written.
base::Status RunStdio(Server& server, const base::Context::Ptr& ctx, int in_fd = 0,
                      int out_fd = 1, StdioLimits limits = {});

}  // namespace velmo::mcp
