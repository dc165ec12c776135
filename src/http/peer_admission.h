// Who may talk to a server on this machine: a connection is admitted when the socket at its
// other end belongs to the server's own user or to root, as the kernel reports it. Loopback is
// no boundary between the users of one machine, and neither MCP clients nor the console log in.
// A refused connection is logged as a warning naming the uid, at most once a minute per uid, so
// a client that keeps retrying cannot flood the log. Safe to use from many connections at once;
// `mu_` guards the time of each uid's last warning.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/socket_owner.h"

namespace velmo::http {

class PeerAdmission {
 public:
  // The owner of the peer's socket, given (self = the peer's end, other = ours).
  using OwnerLookup = std::function<base::Result<uid_t>(const platform::TcpEndpoint&,
                                                        const platform::TcpEndpoint&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Warn = std::function<void(const std::string&)>;

  explicit PeerAdmission(Warn warn, uid_t owner = platform::CurrentUser(),
                         OwnerLookup lookup = platform::TcpSocketOwner, Clock clock = {});

  // One lookup; true when the peer may be served. A peer whose owner cannot be found (not on
  // this machine, or gone) is refused too.
  bool Admit(const platform::TcpEndpoint& peer, const platform::TcpEndpoint& local);

  static constexpr std::chrono::minutes kWarnEvery{1};

 private:
  void WarnOnce(std::optional<uid_t> uid, const std::string& line);

  const Warn warn_;
  const uid_t owner_;
  const OwnerLookup lookup_;
  const Clock clock_;
  std::mutex mu_;  // guards last_warned_
  // By uid; nothing stands for peers of unknown owner.
  std::map<std::optional<uid_t>, std::chrono::steady_clock::time_point> last_warned_;
};

// The reply body of a refused HTTP request.
inline constexpr const char* kForeignPeerText =
    "Forbidden: this server only serves its own user's programs\n";

}  // namespace velmo::http
