// Cuts short the reads that wait on a backend that has stopped answering altogether (stopped
// with SIGSTOP, or stuck). Once a read has waited `probeAfter` and the backend has answered
// nothing meanwhile, one quick health check is sent; when that gets no answer within its own
// short deadline either, every read waiting that long is cancelled and its caller told so in
// words. A read that is merely slow (a large search on a loaded machine) runs on to its own
// deadline as long as the backend answers anything. One watcher task per instance, joined on
// destruction; mu_ guards the list of reads, and no probe is sent while it is held.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/context.h"

namespace velmo::pythonclient {

// How a cut read's status (DEADLINE_EXCEEDED) begins.
inline constexpr const char* kBackendNotResponding = "The backend service is not responding";

class ReadWatch {
 public:
  enum class ProbeResult { Answered, NoAnswer, Unknown };
  // One health check within the scope (the probe's deadline; cancelled when the watch ends).
  // Unknown: it could not be sent, or failed otherwise.
  using Probe = std::function<ProbeResult(const base::Context::Ptr& scope)>;
  struct Settings {
    std::chrono::nanoseconds probeAfter = std::chrono::seconds(2);
    std::chrono::nanoseconds probeDeadline = std::chrono::seconds(3);
  };

  ReadWatch(Probe probe, Settings settings);
  ~ReadWatch();
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // The backend answered a call: it is alive, whatever else waits.
  void Answered();

 private:
  struct Read {
    std::weak_ptr<grpc::ClientContext> call;
    std::chrono::steady_clock::time_point since;
    bool cut = false;  // guarded by mu_
  };

 public:
  // One read on the wire, watched from construction to destruction.
  class Ticket {
   public:
    Ticket(ReadWatch& watch, std::weak_ptr<grpc::ClientContext> call);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Set when the watch cancelled the call: what its caller is told instead.
    [[nodiscard]] std::optional<grpc::Status> Verdict() const;

   private:
    ReadWatch& watch_;
    std::list<Read>::iterator read_;
  };

 private:
  void run(const std::stop_token& stop);

  const Probe probe_;
  const Settings settings_;
  std::atomic<std::chrono::steady_clock::rep> lastAnswer_{0};  // steady clock ticks

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::list<Read> reads_;
  std::jthread watcher_;  // last: stopped and joined first
};

}  // namespace velmo::pythonclient
