#include "pythonclient/backend_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/socket_owner.h"

namespace velmo::pythonclient {

std::string PortHeldByStranger(uid_t uid) {
  return fmt::format(
      "The backend port is held by another user's program (uid {}); nothing was sent", uid);
}

std::unexpected<Distrust> NotVerifiedYet(std::string detail) {
  return std::unexpected(Distrust{kBackendRestarting, std::nullopt, std::move(detail)});
}

std::expected<std::vector<ino_t>, Distrust> CheckBackendListeners(int port,
                                                                  const ExpectedBackend& expected) {
  auto listeners = platform::TcpListeners(port);
  if (!listeners) return NotVerifiedYet(listeners.error().message);
  if (listeners->empty()) return NotVerifiedYet(fmt::format("nothing listens on port {}", port));
  const uid_t self = platform::CurrentUser();
  std::vector<ino_t> inodes;
  for (const auto& listener : *listeners) {
    if (listener.uid != self) {
      return std::unexpected(Distrust{
          PortHeldByStranger(listener.uid), listener.uid,
          fmt::format("port {} is held by another user's process (uid {})", port, listener.uid)});
    }
    if (expected.childPid > 0) {
      auto held = platform::ProcessHoldsSocket(expected.childPid, listener.inode);
      if (!held) return NotVerifiedYet(held.error().message);
      if (!*held) {
        return NotVerifiedYet(
            fmt::format("port {} is not held by the backend process {}", port, expected.childPid));
      }
    }
    inodes.push_back(listener.inode);
  }
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

}  // namespace velmo::pythonclient
