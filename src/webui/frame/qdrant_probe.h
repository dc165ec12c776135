// Whether the vector store answers on its port (QDRANT_HTTP_PORT, read at each probe): only a
// listener of this user's counts, since anyone may listen on a loopback port. Asked
// at most once per 5 s: polling pages share the cached answer instead of opening a connection
// per request. The probe runs outside the lock, so callers that find the cache expired at the
// same moment may each probe; the last one to finish sets the cache.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "platform/socket_owner.h"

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

// Whether the listeners on the store's port are a running store of `owner`'s: at least one of
// them could take a connection to 127.0.0.1, and every one that could is the owner's.
bool OwnersStoreListens(const std::vector<platform::TcpListener>& listeners, uid_t owner);

// The process's one probe, shared by the dashboard and the status page.
bool checkQdrantRunning();
void forgetQdrantProbe();

}  // namespace velmo::webui
