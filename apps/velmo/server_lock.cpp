/*
 * Turns the outcome of taking the lock file into a release function, which the caller keeps and
 * runs at the end, or into an error that tells the refusals apart by its text.
 */
#include "server_lock.h"

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/lock_file.h"

namespace velmo::app {

namespace {

// The error carries no kind, so lockHeldByAnotherServer recognises a held lock by this prefix; no
// other refusal may start with it.
constexpr std::string_view kHeldPrefix = "another instance is already running";

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // "Permission denied" becomes "permission denied", as the text follows a colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

base::Result<ReleaseFunc> acquireServerLock(const std::string& lockPath) {
  auto lock = platform::AcquireLockFile(lockPath);
  if (lock) return ReleaseFunc(std::move(*lock));
  const auto& refusal = lock.error();
  switch (refusal.kind) {
    case platform::LockRefusal::Kind::Held:
      // Without a positive process id the message leaves the PID out.
      if (refusal.holderPid > 0) {
        return base::Fail(std::string(kHeldPrefix) + " (PID " + std::to_string(refusal.holderPid) +
                          ")");
      }
      return base::Fail(std::string(kHeldPrefix));
    case platform::LockRefusal::Kind::Failed:
      return base::Fail("failed to create lock file " + lockPath + ": " + refusal.op + " " +
                        lockPath + ": " + errnoText(refusal.err));
    // Leaves the switch for the general message at the end.
    case platform::LockRefusal::Kind::Unstable:
      break;
  }
  return base::Fail("could not acquire lock file " + lockPath);
}

bool lockHeldByAnotherServer(const base::Error& refusal) {
  return refusal.message.starts_with(kHeldPrefix);
}

}  // namespace velmo::app
