// The socket of one connection and the waits on it: reads under a deadline of the connection's
// own, and whether the socket is in its I/O thread's event loop. A worker that serves a run of
// quick requests takes it out of the loop (Detach) and puts it back before the strand, a watch
// or a waiting write uses it again (Attach); both happen under `mu`, which the connection also
// takes for its watch of the socket. Everything else runs on the connection's strand, or on the
// worker that holds the connection. Internal to src/http.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstdint>
#include <memory>
#include <mutex>

#include "http/server_state.h"

namespace velmo::http::detail {

namespace beast = boost::beast;

class ConnectionSocket {
 public:
  explicit ConnectionSocket(tcp::socket socket);
  ~ConnectionSocket();
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  beast::tcp_stream& stream() { return stream_; }
  tcp::socket& socket() { return stream_.socket(); }
  [[nodiscard]] auto executor() { return stream_.get_executor(); }
  // The descriptor, also while the socket is out of the loop.
  [[nodiscard]] int fd() const { return fd_; }

  // Reads wait under this deadline rather than the stream's, which would close the socket when
  // it passes and leave no way to answer 408. It applies to the next read; ReadEnded, called
  // first in that read's handler, gives its outcome. `hold` keeps the owner alive for the timer.
  void ArmReadDeadline(Clock::time_point at, std::shared_ptr<void> hold);
  // True when the read failed; ec becomes beast::error::timeout when its deadline ended it.
  bool ReadEnded(beast::error_code& ec);
  // The read ended: its deadline no longer applies.
  void Disarm();
  // The deadline of the read under way has passed (it ends with an error).
  [[nodiscard]] bool TimedOut() const { return timed_out_; }

  // Under `mu`.
  void Detach();
  void Attach();
  // Attach under `mu`.
  void AttachLocked() {
    std::lock_guard lock(mu);
    Attach();
  }

  void Close();
  // Bytes in the send queue, not yet acknowledged by the client; -1 when unknown.
  [[nodiscard]] int QueuedBytes() const;

  std::mutex mu;

 private:
  beast::tcp_stream stream_;
  int fd_ = -1;
  tcp protocol_ = tcp::v4();
  bool detached_ = false;  // under mu
  asio::steady_timer read_timer_{stream_.get_executor()};
  uint64_t read_ticket_ = 0;
  bool timed_out_ = false;
};

}  // namespace velmo::http::detail
