// Who may be sent calls on the backend's port. A backend the server started is trusted only as
// that process's own listener; one it attached to, only as a listener of the server's own user.
// Every listener that a connection to the backend's address could reach must pass (its own
// address, the wildcard, a dual-stack wildcard), so a stranger sharing the port is never
// overlooked, while one listening elsewhere on the same port number (127.0.0.2, ::1) is no
// concern. Only a backend on this machine can be checked: another machine's is refused.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::pythonclient {

// What calls fail with while the backend is not verified.
inline constexpr const char* kBackendRestarting = "The backend is restarting";
// "The backend port is held by another user's program (uid N); nothing was sent".
std::string PortHeldByStranger(uid_t uid);

struct ExpectedBackend {
  int childPid = 0;  // above 0: the process the server started; 0: one it attached to
  // Set when nothing will start a backend by itself any more: what calls fail with while
  // nothing listens, in place of kBackendRestarting.
  std::string givenUp;
};

// Why the listeners on the port are not the expected backend.
struct Distrust {
  std::string reason;             // the text calls fail with
  std::optional<uid_t> stranger;  // set when another user's program holds the port
  std::string detail;             // for the log
};

// Not (yet) a verified backend, with no stranger seen: calls fail as while it restarts.
std::unexpected<Distrust> NotVerifiedYet(std::string detail);

// The numeric addresses that the host setting names, when every one of them is on this machine
// (loopback, a wildcard, or an address of one of its interfaces). Otherwise fails with why:
// the link carries every document and query unencrypted and unauthenticated, so a backend
// elsewhere is not used.
base::Result<std::vector<std::string>> LocalBackendAddresses(const std::string& host);

// The inodes of the listeners on the port that a connection to targetIp could reach, sorted,
// when all of them are the expected backend's (and there is at least one).
std::expected<std::vector<ino_t>, Distrust> CheckBackendListeners(int port,
                                                                  const std::string& targetIp,
                                                                  const ExpectedBackend& expected);

// "pid 123 (nc)" for the first listener of the server's own user that a connection to targetIp
// could reach; "an unknown program" when none can be named.
std::string DescribePortHolder(int port, const std::string& targetIp);

}  // namespace velmo::pythonclient
