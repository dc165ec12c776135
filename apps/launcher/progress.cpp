/*
 * Keeps the start-up status behind one mutex and passes each stored value to an optional listener.
 * Both writers check the state first: after "error" or "stopped" a write is dropped and the
 * listener hears nothing.
 */
#include "progress.h"

namespace velmo::launcher {

void ProgressBoard::Set(int percent, const std::string& phase, const std::string& state) {
  std::lock_guard lock(mu_);
  if (value_.state == "error" || value_.state == "stopped") return;
  value_ = LauncherProgress{percent, phase, state};
  StoredLocked();
}

void ProgressBoard::SetPhase(const std::string& phase, const std::string& state) {
  std::lock_guard lock(mu_);
  if (value_.state == "error" || value_.state == "stopped") return;
  value_.phase = phase;
  value_.state = state;
  StoredLocked();
}

LauncherProgress ProgressBoard::Read() {
  std::lock_guard lock(mu_);
  return value_;
}

void ProgressBoard::SetListener(std::function<void(const LauncherProgress&)> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void ProgressBoard::StoredLocked() {
  // mu_ is already held by Set or SetPhase and is not recursive, so a listener must not call back
  // into the board.
  if (listener_) listener_(value_);
}

ProgressBoard& launcherProgress() {
  static ProgressBoard board;
  return board;
}

}  // namespace velmo::launcher
