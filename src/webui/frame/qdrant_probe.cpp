/*
 * Answers from a result kept for five seconds whether this user's own store is listening; code
 * that starts or stops the store calls forgetQdrantProbe so that the next check looks afresh.
 */
#include "webui/frame/qdrant_probe.h"

#include <mutex>
#include <string>

#include "services/service_manager.h"

namespace velmo::webui {

namespace {
constexpr std::chrono::seconds kValidFor{5};
}  // namespace

// One foreign listener that could take the connection outweighs the owner's own, since a
// connection might land on it. An empty list gives false.
bool OwnersStoreListens(const std::vector<platform::TcpListener>& listeners, uid_t owner) {
  bool reachable = false;
  for (const auto& listener : listeners) {
    if (!platform::CouldTakeConnection(listener, "127.0.0.1")) continue;
    if (listener.uid != owner) return false;
    reachable = true;
  }
  return reachable;
}

QdrantProbe::QdrantProbe(Prober prober) : prober_(std::move(prober)) {
  if (!prober_) {
    prober_ = [] {
      auto listeners = platform::TcpListeners(services::getQdrantHTTPPort());
      return listeners && OwnersStoreListens(*listeners, platform::CurrentUser());
    };
  }
}

bool QdrantProbe::check() {
  {
    std::shared_lock lock(mu_);
    if (std::chrono::steady_clock::now() < validUntil_) return running_;
  }
  const bool running = prober_();
  std::unique_lock lock(mu_);
  running_ = running;
  // Counted from the end of the probe, so a slow one still leaves a full five seconds.
  validUntil_ = std::chrono::steady_clock::now() + kValidFor;
  return running;
}

void QdrantProbe::forget() {
  std::unique_lock lock(mu_);
  validUntil_ = {};
}

namespace {
QdrantProbe& processProbe() {
  static QdrantProbe probe;
  return probe;
}
}  // namespace

bool checkQdrantRunning() { return processProbe().check(); }

void forgetQdrantProbe() { processProbe().forget(); }

}  // namespace velmo::webui
