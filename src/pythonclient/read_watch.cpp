/*
 * A polling thread cancels calls whose backend has gone silent. A Ticket lists its call on
 * construction and unlists it on destruction, so it must not outlive the watch. The thread marks a
 * read as cut before cancelling it, and Verdict turns that mark into the status for the caller.
 */
#include "pythonclient/read_watch.h"

#include <fmt/format.h>

#include "base/duration.h"

namespace velmo::pythonclient {

namespace {
using Clock = std::chrono::steady_clock;
// How often the watcher looks for reads that have waited long enough to ask about.
constexpr auto kLookEvery = std::chrono::milliseconds(250);
}  // namespace

ReadWatch::ReadWatch(Probe probe, Settings settings)
    : probe_(std::move(probe)), settings_(settings) {
  watcher_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ReadWatch::~ReadWatch() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
}

void ReadWatch::Answered() {
  lastAnswer_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

ReadWatch::Ticket::Ticket(ReadWatch& watch, std::weak_ptr<grpc::ClientContext> call)
    : watch_(watch) {
  std::lock_guard lock(watch_.mu_);
  // List iterators survive other insertions and removals, so each ticket can later erase exactly
  // its own entry.
  read_ = watch_.reads_.insert(watch_.reads_.end(), Read{std::move(call), Clock::now()});
}

ReadWatch::Ticket::~Ticket() {
  std::lock_guard lock(watch_.mu_);
  watch_.reads_.erase(read_);
}

std::optional<grpc::Status> ReadWatch::Ticket::Verdict() const {
  std::lock_guard lock(watch_.mu_);
  if (!read_->cut) return std::nullopt;
  return grpc::Status(
      grpc::DEADLINE_EXCEEDED,
      fmt::format("{}: no answer to this call for {}, nor to a health check within {}; it may "
                  "be stopped or stuck",
                  kBackendNotResponding, base::FormatDuration(watch_.settings_.probeAfter),
                  base::FormatDuration(watch_.settings_.probeDeadline)));
}

void ReadWatch::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, stop, kLookEvery, [] { return false; });
    if (stop.stop_requested()) return;
    // With probeAfter at 2 s and now at 10 s, a read begun at 7 s is due, but an answer at 8.5 s
    // prevents the probe.
    const auto since = Clock::now() - settings_.probeAfter;
    bool waiting = false;
    for (const auto& read : reads_) waiting = waiting || (!read.cut && read.since <= since);
    const auto lastAnswer = Clock::time_point(Clock::duration(lastAnswer_.load()));
    if (!waiting || lastAnswer >= since) continue;

    // Tickets take mu_ too, so holding it through the probe would block reads from starting or
    // finishing.
    lock.unlock();
    auto scope = base::Context::WithTimeout(base::Context::Background(), settings_.probeDeadline);
    // Stopping cancels the probe, so the destructor's join need not wait out probeDeadline.
    std::stop_callback ending(stop, [&scope] { scope->Cancel(); });
    const ProbeResult result = probe_(scope);
    lock.lock();
    if (result != ProbeResult::NoAnswer) continue;
    // The reads that had waited long enough before the probe was sent.
    for (auto& read : reads_) {
      if (read.cut || read.since > since) continue;
      read.cut = true;
      if (auto call = read.call.lock()) call->TryCancel();
    }
  }
}

}  // namespace velmo::pythonclient
