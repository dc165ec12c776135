/*
 * Keeps one ranking for the whole process and refreshes it through an RPC when it is too old.
 * backendRanking decides under the lock whether to ask, calls without it, and then either stores
 * the answer through rememberRanking or notes the failure time.
 */
#include "webui/frame/backend_ranking.h"

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMaxAge = std::chrono::minutes(1);
// A backend that did not answer is asked again only after a while, so pages do not each wait.
constexpr auto kRetryAfter = std::chrono::seconds(15);

std::mutex g_mu;  // guards the three below
BackendRanking g_kept;
Clock::time_point g_keptAt{};
// The zero time point means no failure since the last stored ranking.
Clock::time_point g_failedAt{};

BackendRanking rankingOf(const velmo::v1::ToolResponse& reply) {
  // Every reply without a usable embedding entry becomes an Unknown ranking, which the caller
  // treats like a failed call.
  if (reply.is_error() || !reply.has_structured()) return {};
  const auto* embedding = objectField(reply.structured(), "embedding");
  if (embedding == nullptr) return {};
  return rankingFrom(stringField(*embedding, "model").value_or(""),
                     intField(*embedding, "dimensions").value_or(0));
}

}  // namespace

void rememberRanking(const BackendRanking& ranking) {
  if (ranking.kind == BackendRanking::Kind::Unknown) return;
  std::lock_guard lock(g_mu);
  g_kept = ranking;
  g_keptAt = Clock::now();
  g_failedAt = {};
}

BackendRanking keptRanking() {
  std::lock_guard lock(g_mu);
  return g_kept;
}

BackendRanking backendRanking(pythonclient::Client& client) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(g_mu);
    const bool fresh = g_kept.kind != BackendRanking::Kind::Unknown && now - g_keptAt < kMaxAge;
    const bool resting = g_failedAt != Clock::time_point{} && now - g_failedAt < kRetryAfter;
    // During the pause after a failure the old ranking is returned even when it is past kMaxAge.
    if (fresh || resting) return g_kept;
  }
  // The lock is released by now, so callers arriving together may each send the RPC, but none
  // blocks another for up to two seconds.
  auto scope = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto reply = client.GetDocumentCollectionInfo(scope);
  scope->Cancel();
  const BackendRanking fresh = reply ? rankingOf(*reply) : BackendRanking{};
  if (fresh.kind != BackendRanking::Kind::Unknown) {
    // rememberRanking locks g_mu itself; holding it here would deadlock.
    rememberRanking(fresh);
    return fresh;
  }
  std::lock_guard lock(g_mu);
  // This is the time from before the call, so a two-second timeout leaves about 13 seconds of
  // pause.
  g_failedAt = now;
  return g_kept;
}

}  // namespace velmo::webui
