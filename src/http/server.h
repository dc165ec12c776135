// The HTTP listener: an event-driven server (Boost.Beast on Asio) serving one handler (every
// method and path) with the server's time-outs and limits, and a graceful stop. Only the
// server's own user (or root) is served: each accepted socket's peer is looked up once, before
// it counts as a connection, and every other user gets 403 at once and is closed (see
// peer_admission.h, owner_gate.h), so other users cannot take the owner's connection slots.
//
// A few I/O threads run every socket; a connection costs no thread and no wake-up while it waits
// for bytes. Handlers run on a worker pool that grows on demand up to max_threads, never on an
// I/O thread, so a handler may block on its own work (a long tool call finishes over HTTP).
// The worker that served a quick request waits a moment for the client's next one and serves it
// itself, with the socket out of its I/O thread's loop meanwhile: a client that sends requests
// back to back (an assistant's tool calls) costs one wake-up per request, as a thread per
// connection would. Each request carries a context (Request::ctx) that is cancelled when its
// client disconnects while the handler runs (watched once the request has run a moment).
//
// Time-outs count from a request's start: the connection's start for its first request, else
// the arrival of its first byte (the idle time-out bounds the wait for it on a kept-alive
// connection). The whole head must come within the header time-out of that start, head and
// body together within the read time-out; a streamed body (streamed_paths) has each wait for its
// bytes bounded by the read time-out and the whole by a minimum rate. A request that runs out
// of time is answered 408 and its connection closed. Each wait to send is bounded by the write
// time-out; a file reply's waits only while the client takes nothing.
//
// A streamed body its handler reads with BodyStream::ReadMultipartThen holds no thread while it
// waits for bytes: the I/O thread waits, and a worker takes each piece as it comes.
//
// Framing a proxy could read differently is refused with 400 and the connection closed: folded
// header lines, no Host field in HTTP/1.1 or two of them, a Transfer-Encoding whose last coding
// is not chunked or in HTTP/1.0, chunk extensions above 4 KiB on one chunk line, a chunked body
// whose lines end in a bare LF. Empty lines before a request line are skipped; an absolute-form
// target ("http://host/path") is served as its path, with its authority as the Host field.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/handler.h"
#include "logging/logger.h"

namespace velmo::http {

struct ServerOptions {
  std::chrono::seconds read_header_timeout{15};
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds write_timeout{30};
  std::chrono::seconds idle_timeout{60};
  // Handler threads at most (made as requests need them).
  size_t max_threads = 512;
  // Open connections of the server's own user at most; one beyond is answered 503 and closed.
  size_t max_connections = 4096;
  // I/O threads; 0: one per processor, at most 4.
  size_t io_threads = 0;
  // Requests served on one kept-alive connection before the server closes it.
  size_t keep_alive_max_requests = 10000;
  // Largest request body read for a handler (into Request::body). A larger one is answered 413
  // and its connection closed: before a byte of it is read when the request announces its
  // length (or asks "Expect: 100-continue"), else as soon as the bytes read pass the limit.
  size_t max_body_bytes = 4 << 20;
  // Exact paths whose handlers read the body themselves, as a stream under the limit given here
  // instead of max_body_bytes (see body_stream.h: the handler calls StreamedBody(req)). For
  // example a file upload route:  options.streamed_paths["/ui/ingest/file"] = upload_limit;
  std::map<std::string, size_t, std::less<>> streamed_paths;
  // The overall bound of a streamed body: it must arrive at streamed_min_rate bytes a second on
  // average, after streamed_grace. It is cut with 408 once it has taken longer than
  // streamed_grace plus one second for every streamed_min_rate bytes received (0: no bound).
  std::chrono::seconds streamed_grace{30};
  size_t streamed_min_rate = 64 << 10;
  // Where the warning about a refused peer goes; empty: the server's logger.
  std::function<void(const std::string&)> refusal_log;
};

class Server {
 public:
  Server(std::string host, int port, Handler handler, ServerOptions options = {},
         logging::Logger logger = {});
  // Stops and waits for the listener without a limit.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving in its own task. A bind failure, and any later end of the listener
  // that Shutdown did not ask for, is passed once to on_error (from this call or the listener's
  // task); nothing is returned here, so the caller looks at it when it is ready to.
  void Start(std::function<void(const base::Error&)> on_error);

  // Stops accepting connections and waits until the requests in progress are answered and the
  // listener's task has ended, or until ctx is done ("context deadline exceeded" or
  // "context canceled"). Connections waiting for a request are closed at once, and so are file
  // replies still going out and uploads still arriving (ReadMultipartThen).
  base::Status Shutdown(const base::Context::Ptr& ctx);

  // "host:port"; the bound port once Start has bound port 0.
  [[nodiscard]] std::string Address() const;
  [[nodiscard]] int Port() const { return port_.load(); }

 private:
  struct State;

  const std::string host_;
  std::atomic<int> port_;
  std::shared_ptr<State> state_;
};

}  // namespace velmo::http
