// Whether the vector store answers on its port (QDRANT_HTTP_PORT, read at each probe), asked
// at most once per 5 s: polling pages share the cached answer instead of opening a connection
// per request. The probe runs outside the lock, so callers that find the cache expired at the
// same moment may each probe; the last one to finish sets the cache.
#pragma once

#include <chrono>
#include <functional>
#include <shared_mutex>

namespace velmo::webui {

class QdrantProbe {
 public:
  using Prober = std::function<bool()>;
  // Tests pass their own prober; the default connects to 127.0.0.1 on the configured port.
  explicit QdrantProbe(Prober prober = {});

  bool check();
  // The next check probes afresh: after a start or stop the cached answer is known stale.
  void forget();

 private:
  Prober prober_;
  std::shared_mutex mu_;  // guards running_ and validUntil_
  bool running_ = false;
  std::chrono::steady_clock::time_point validUntil_{};
};

// The process's one probe, shared by the dashboard and the status page.
bool checkQdrantRunning();
void forgetQdrantProbe();

}  // namespace velmo::webui
