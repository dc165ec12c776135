// Runs a piece of a test as another local user: a forked child drops to `nobody` (setresgid,
// setgroups, setresuid) and runs the body, whose text comes back to the parent through a pipe.
// Dropping needs root, so tests call OtherUserAvailable() first and skip without it.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace velmo::testing {

inline std::optional<uid_t> NobodyUid() {
  if (const passwd* entry = ::getpwnam("nobody")) return entry->pw_uid;
  return std::nullopt;
}

inline bool OtherUserAvailable() { return ::geteuid() == 0 && NobodyUid().has_value(); }

// The body's text as `nobody`; nothing when the child could not drop its user or did not end
// cleanly.
inline std::optional<std::string> RunAsNobody(const std::function<std::string()>& body) {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    const std::string text = body();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A TCP listener on 127.0.0.1 held by a child running as `nobody`, until this object ends.
class NobodyListener {
 public:
  // port 0: any free port (see port()).
  explicit NobodyListener(int port) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
    const auto uid = NobodyUid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (!uid || ::setgroups(0, nullptr) != 0 || ::setresuid(*uid, *uid, *uid) != 0) ::_exit(2);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      socklen_t length = sizeof addr;
      int bound = -1;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd, 8) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        bound = ntohs(addr.sin_port);
      }
      if (::write(report[1], &bound, sizeof bound) != sizeof bound) ::_exit(3);
      char byte;
      (void)::read(hold[0], &byte, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (pid_ > 0 && ::read(report[0], &port_, sizeof port_) != sizeof port_) port_ = -1;
    ::close(report[0]);
  }
  ~NobodyListener() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  NobodyListener(const NobodyListener&) = delete;
  NobodyListener& operator=(const NobodyListener&) = delete;

  [[nodiscard]] bool ok() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int port_ = -1;
};

}  // namespace velmo::testing
