/*
 * Looks up the uid behind a connection and admits it only for the owner or root. Refusals go
 * through WarnOnce, which limits the log lines per uid.
 */
#include "http/peer_admission.h"

#include <fmt/format.h>

#include <utility>

namespace velmo::http {

PeerAdmission::PeerAdmission(Warn warn, uid_t owner, OwnerLookup lookup, Clock clock)
    : warn_(std::move(warn)),
      owner_(owner),
      lookup_(std::move(lookup)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

bool PeerAdmission::Admit(const platform::TcpEndpoint& peer, const platform::TcpEndpoint& local) {
  auto uid = lookup_(peer, local);
  if (uid && (*uid == owner_ || *uid == 0)) return true;
  if (uid) {
    WarnOnce(*uid, fmt::format("refused a connection from {} port {}: it belongs to uid {}, not to "
                               "this server's user (uid {})",
                               peer.ip, peer.port, *uid, owner_));
  } else {
    // All peers of unknown owner share the one nullopt key, and so one warning per interval.
    WarnOnce(std::nullopt,
             fmt::format("refused a connection from {} port {}: its owner is unknown ({})", peer.ip,
                         peer.port, uid.error().message));
  }
  return false;
}

void PeerAdmission::WarnOnce(std::optional<uid_t> uid, const std::string& line) {
  const auto now = clock_();
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = last_warned_.try_emplace(uid, now);
    if (!fresh) {
      // A silenced warning leaves the stored time alone: after one at 0 s, a refusal at 59 s is
      // silent and one at 60 s is logged.
      if (now - it->second < kWarnEvery) return;
      it->second = now;
    }
  }
  // Outside the lock, so a slow log does not hold up other refusals.
  if (warn_) warn_(line);
}

}  // namespace velmo::http
