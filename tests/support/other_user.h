// Runs a piece of a test as another local user: a forked child drops to `nobody` (setresgid,
// setgroups, setresuid) and runs the body, whose text comes back to the parent through a pipe.
// Dropping needs root, so tests call OtherUserAvailable() first and skip without it.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "support/net.h"

namespace velmo::testing {

inline std::optional<uid_t> NobodyUid() {
  if (const passwd* entry = ::getpwnam("nobody")) return entry->pw_uid;
  return std::nullopt;
}

inline bool OtherUserAvailable() { return ::geteuid() == 0 && NobodyUid().has_value(); }

// In a forked child: becomes `nobody`, groups too. False when it could not.
inline bool DropToNobody() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return false;
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// The body's text as `nobody`; nothing when the child could not drop its user or did not end
// cleanly.
inline std::optional<std::string> RunAsNobody(const std::function<std::string()>& body) {
  if (!NobodyUid()) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (!DropToNobody()) ::_exit(2);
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

// A TCP listener on 127.0.0.1 (or `ip`, with a given port) held by a child running as `nobody`,
// until this object ends.
class NobodyListener {
 public:
  // port 0: any free port (see port()); only on 127.0.0.1.
  // v6only: as for ListenAt.
  explicit NobodyListener(int port, const std::string& ip = "127.0.0.1", int v6only = -1) {
    int report[2], hold[2];
    if (::pipe(report) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (!DropToNobody()) ::_exit(2);
      int bound = -1;
      if (ip == "127.0.0.1") {
        ListenLoopback(port, &bound);  // held by the child until it ends
      } else if (ListenAt(ip, port, v6only) >= 0) {
        bound = port;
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
