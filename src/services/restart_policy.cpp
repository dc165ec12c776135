/*
 * Grants or refuses automatic restarts and keeps their counts. A grant from Request blocks further
 * ones until Finish clears inProgress_, so the caller must follow each grant with one Finish.
 * Healthy refills the budget but leaves a restart under way marked as such.
 */
#include "services/restart_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmo::services {

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::nanoseconds kRestartBackoffs[] = {5s, 15s, 30s};
}  // namespace

std::chrono::nanoseconds restartBackoff(int restartCount) {
  constexpr int n = static_cast<int>(std::size(kRestartBackoffs));
  return kRestartBackoffs[std::clamp(restartCount, 0, n - 1)];
}

RestartPolicy::Decision RestartPolicy::Request(RestartCause cause, bool portHeld) {
  if (portHeld) return {Verdict::PortHeld};
  if (inProgress_) {
    // The restart under way has not brought the backend back: it goes on with this exit.
    if (cause == RestartCause::Exit) exitDuringRestart_ = true;
    return {Verdict::Busy};
  }
  if (count_ >= max_) {
    if (cause == RestartCause::Exit) gaveUp_ = true;
    return {Verdict::Exhausted};
  }
  // Built before the count rises: the first grant waits 5 s as attempt 1, the second 15 s as
  // attempt 2.
  Decision granted{Verdict::Restart, restartBackoff(count_), count_ + 1};
  ++count_;
  inProgress_ = true;
  return granted;
}

bool RestartPolicy::Finish(bool spent) {
  // Healthy may have zeroed the count meanwhile; the guard keeps it from going negative.
  if (!spent && count_ > 0) --count_;
  inProgress_ = false;
  return std::exchange(exitDuringRestart_, false);
}

void RestartPolicy::Healthy() {
  count_ = 0;
  crashes_ = 0;
  gaveUp_ = false;
}

std::string RestartPolicy::GaveUpText() const {
  return fmt::format("The backend stopped after {} crash{}; start it from the Status page",
                     crashes_, crashes_ == 1 ? "" : "es");
}

}  // namespace velmo::services
