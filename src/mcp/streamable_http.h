// MCP over streamable HTTP at one path: POST carries one message (a request is answered as an
// event stream holding its reply, anything else with 202), GET opens the session's event
// stream, DELETE ends the session. Sessions are made at initialize, named by Mcp-Session-Id,
// and expire after `session_timeout` of idleness when that is above zero; at most
// `max_sessions` stay open. The session table sits under a reader-writer lock held only for
// look-ups; calls run on the request's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "http/handler.h"
#include "mcp/server.h"

namespace velmo::mcp {

class StreamableHttp {
 public:
  struct Options {
    std::string path = "/mcp";
    std::chrono::nanoseconds session_timeout{0};  // 0: sessions never expire
    size_t max_body_bytes = 4 << 20;
    // Each open GET stream holds one HTTP worker thread; more than this get 503 "too many
    // streams" with Retry-After, so a client waits and tries again rather than reading a 405 as
    // "no streams here".
    size_t max_event_streams = 4;
    std::chrono::nanoseconds keepalive = std::chrono::seconds(15);
    // Open sessions kept at most: one more ends the least recently used idle session, as its
    // expiry would, so clients that never end their sessions cannot grow the table without a
    // bound. A session with a call in progress or an open stream is never ended this way (each
    // holds an HTTP worker, which bounds them).
    size_t max_sessions = 1000;
  };

  // `ctx` bounds every session: when it ends, so do they.
  StreamableHttp(Server& server, Options options,
                 base::Context::Ptr ctx = base::Context::Background());
  ~StreamableHttp();  // calls Shutdown
  StreamableHttp(const StreamableHttp&) = delete;
  StreamableHttp& operator=(const StreamableHttp&) = delete;

  // The handler for Options::path (every method). It refers to this object, which must outlive
  // the HTTP server's use of it.
  [[nodiscard]] http::Handler Handler();

  // Ends every open event stream and refuses new ones with 503; sessions and their calls go
  // on. The first step of a stop: the HTTP server's shutdown then waits only for calls, not for
  // streams that would stay open until its deadline.
  void EndStreams();

  // Ends every session and its event stream, and refuses further requests with 503.
  void Shutdown();

  [[nodiscard]] size_t session_count() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmo::mcp
