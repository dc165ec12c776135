// The life of the link to the backend, as one state that the calls, the health monitor and the
// supervisor all read: unverified (nothing checked since the backend may have changed),
// verifying (a check is under way), verified (calls are sent), refused (the check failed; calls
// fail at once with its cause until the next check). A call waits through the first two within
// its own deadline.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmo::pythonclient {

enum class LinkPhase { Unverified, Verifying, Verified, Refused };

struct LinkState {
  LinkPhase phase = LinkPhase::Unverified;
  std::string cause;              // refused: the text calls fail with
  std::optional<uid_t> stranger;  // refused because another user's program holds the port
  std::string detail;             // for the log
  bool answered = false;          // verified, and the backend has answered a call since

  bool operator==(const LinkState&) const = default;
};

// "unverified", "verifying", "verified", "refused".
constexpr std::string_view PhaseName(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::Unverified:
      return "unverified";
    case LinkPhase::Verifying:
      return "verifying";
    case LinkPhase::Verified:
      return "verified";
    case LinkPhase::Refused:
      return "refused";
  }
  return "unverified";
}

}  // namespace velmo::pythonclient
