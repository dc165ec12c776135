// A file reply's body, sent straight from the file as the client takes it: a worker sends what
// the socket takes at once, and the connection's strand the rest, a turn at a time as the client
// makes room, so neither a worker nor a buffer waits on a slow reader. The wait for room ends
// the connection only when the client has taken nothing for the write time-out. One reply at a
// time; the worker's while it serves, then the strand's. Internal to src/http.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "http/connection_socket.h"
#include "http/handler.h"

namespace velmo::http::detail {

class FileSender {
 public:
  FileSender(ConnectionSocket& socket, Clock::duration write_timeout,
             const std::atomic<bool>& stopping)
      : socket_(socket), write_timeout_(write_timeout), stopping_(stopping) {}

  // On a worker, after the head went out: `length` bytes of the file from `from`, as many as the
  // socket takes now. False when sending failed.
  bool Start(std::shared_ptr<const FileBody> file, size_t from, size_t length);
  // Bytes the client has not taken yet: the strand sends them (SendRest).
  [[nodiscard]] bool Pending() const { return left_ > 0; }
  // On the strand: the rest, then done(true), or done(false) once sending failed, the client
  // stalled or the server stops. `hold` keeps the owner alive meanwhile.
  void SendRest(std::shared_ptr<void> hold, std::function<void(bool sent)> done);
  // True while SendRest waits for room.
  [[nodiscard]] bool Waiting() const { return waiting_; }

 private:
  enum class Step { kSent, kWait, kFailed };
  Step SendNow(size_t most);
  void Reset();
  void ArmTimer(int queued, std::shared_ptr<void> hold);

  ConnectionSocket& socket_;
  const Clock::duration write_timeout_;
  const std::atomic<bool>& stopping_;
  std::shared_ptr<const FileBody> file_;
  off_t at_ = 0;
  size_t left_ = 0;
  bool waiting_ = false;
  asio::steady_timer timer_{socket_.executor()};
  uint64_t ticket_ = 0;  // which wait for room the timer stands for
};

}  // namespace velmo::http::detail
