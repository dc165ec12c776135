#include "webui/frame/qdrant_probe.h"

#include <mutex>
#include <string>

#include "platform/process.h"
#include "services/service_manager.h"

namespace velmo::webui {

namespace {
constexpr std::chrono::seconds kValidFor{5};
constexpr std::chrono::milliseconds kProbeTimeout{500};
}  // namespace

QdrantProbe::QdrantProbe(Prober prober) : prober_(std::move(prober)) {
  if (!prober_) {
    prober_ = [] {
      return platform::IsPortListening("127.0.0.1:" + std::to_string(services::getQdrantHTTPPort()),
                                       kProbeTimeout);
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
