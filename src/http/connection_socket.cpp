#include "http/connection_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velmo::http::detail {

ConnectionSocket::ConnectionSocket(tcp::socket socket) : stream_(std::move(socket)) {
  fd_ = stream_.socket().native_handle();
  beast::error_code ec;
  const auto local = stream_.socket().local_endpoint(ec);
  if (!ec) protocol_ = local.protocol();
  stream_.socket().set_option(tcp::no_delay(true), ec);
  // Asio makes the socket non-blocking only at its first wait; a worker's sends and a file
  // reply's sendfile must never wait in the call either.
  if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0 && (flags & O_NONBLOCK) == 0) {
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

ConnectionSocket::~ConnectionSocket() {
  if (detached_) ::close(fd_);
}

void ConnectionSocket::ArmReadDeadline(Clock::time_point at, std::shared_ptr<void> hold) {
  stream_.expires_never();
  timed_out_ = false;
  const uint64_t ticket = ++read_ticket_;
  read_timer_.expires_at(at);
  read_timer_.async_wait([this, hold = std::move(hold), ticket](beast::error_code ec) {
    if (ec || ticket != read_ticket_) return;  // the read ended first
    timed_out_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  });
}

void ConnectionSocket::Disarm() {
  ++read_ticket_;
  read_timer_.cancel();
}

bool ConnectionSocket::ReadEnded(beast::error_code& ec) {
  Disarm();
  if (timed_out_) ec = beast::error::timeout;
  return static_cast<bool>(ec);
}

void ConnectionSocket::Detach() {
  if (detached_) return;
  beast::error_code ec;
  stream_.socket().release(ec);
  detached_ = !ec;
}

void ConnectionSocket::Attach() {
  if (!detached_) return;
  beast::error_code ec;
  stream_.socket().assign(protocol_, fd_, ec);
  detached_ = false;
  if (ec) ::close(fd_);  // the strand then finds the socket closed and ends the connection
}

void ConnectionSocket::Close() {
  beast::error_code ec;
  stream_.socket().close(ec);
}

int ConnectionSocket::QueuedBytes() const {
  int n = 0;
  return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace velmo::http::detail
