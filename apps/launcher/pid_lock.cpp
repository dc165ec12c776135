/*
 * Turns the outcome of the platform's lock attempt into either the release function, moved out to
 * the caller, or a refusal with a readable message; nothing is retried here.
 */
#include "pid_lock.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/lock_file.h"

namespace velmo::launcher {

std::expected<std::function<void()>, LockRefused> acquirePIDLock(const std::string& path) {
  auto lock = platform::AcquireLockFile(path);
  if (lock) return std::move(*lock);
  const auto& refusal = lock.error();
  switch (refusal.kind) {
    case platform::LockRefusal::Kind::Held: {
      std::string text = "another instance is already running";
      if (refusal.holderPid > 0) text += fmt::format(" (PID {})", refusal.holderPid);
      // The one refusal that sets liveHolder, which lets a caller tell a running instance from a
      // lock that could not be made.
      return std::unexpected(LockRefused{base::Error(text), true, refusal.holderPid});
    }
    case platform::LockRefusal::Kind::Failed:
      return std::unexpected(LockRefused{base::Error(
          fmt::format("failed to create lock file {}: {}", path, std::strerror(refusal.err)))});
    case platform::LockRefusal::Kind::Unstable:
      // Falls to the general message below, with neither an errno text nor a PID.
      break;
  }
  return std::unexpected(
      LockRefused{base::Error(fmt::format("could not acquire lock file {}", path))});
}

}  // namespace velmo::launcher
