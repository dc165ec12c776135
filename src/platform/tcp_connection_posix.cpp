/*
 * Opens TCP connections under a deadline and waits for the far end to hang up, both by means of
 * poll. ConnectTcp connects without blocking so that poll can bound the wait, then makes the
 * descriptor blocking again. A Wakeup is a pipe that WaitForHangUp watches beside the connection,
 * so another thread can end the wait.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tcp_connection.h"

namespace velmo::platform {

base::Result<int> ConnectTcp(const std::string& address, std::chrono::milliseconds timeout) {
  // The last colon is the one before the port, as an IPv6 host has its own: "[::1]:8080" gives
  // "[::1]" and "8080", and the brackets then come off for getaddrinfo.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail(fmt::format("no port in {}", address));
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return base::Fail(fmt::format("resolve {}: {}", address, ::gai_strerror(rc)));
  }
  // One deadline is shared by the addresses tried; the name lookup above is not counted.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why = "no address";
  int connected = -1;
  for (addrinfo* ai = res; ai != nullptr && connected < 0; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      err = ETIMEDOUT;
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        socklen_t len = sizeof err;
        // Writable only means that the attempt is over; SO_ERROR tells how it ended, 0 being
        // success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
      connected = fd;
    } else {
      // Read before close, which may change errno.
      why = std::strerror(err != 0 ? err : errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  if (connected < 0) return base::Fail(fmt::format("connect {}: {}", address, why));
  return connected;
}

Wakeup::Wakeup() {
  int fds[2];
  // Non-blocking ends keep Signal from waiting on a full pipe and let the draining loop in
  // WaitForHangUp stop at an empty one.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = fds[0];
    write_ = fds[1];
  }
}

Wakeup::~Wakeup() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void Wakeup::Signal() {
  char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] auto n = ::write(write_, &byte, 1);
}

bool WaitForHangUp(int fd, Wakeup& wakeup, std::chrono::milliseconds timeout) {
  pollfd watched[2] = {{wakeup.read_, POLLIN, 0}, {fd, POLLRDHUP, 0}};
  int n = ::poll(watched, fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (n <= 0) return false;
  // Emptying the pipe makes several signals end one wait only. A hang-up seen by the same poll
  // still gives true.
  if (watched[0].revents != 0) {
    char drain[64];
    while (::read(wakeup.read_, drain, sizeof drain) > 0) {
    }
  }
  // POLLERR and POLLHUP come whether asked for or not.
  return fd >= 0 && (watched[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool HasHungUp(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace velmo::platform
