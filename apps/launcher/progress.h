// What the launcher page shows of the start-up: a percentage, the phase text and the state
// ("starting", "ready", "error" or "stopped"), always replaced and read as one triple under one
// mutex. "error" and "stopped" are final: the launcher is on its way out, and a late report of a
// task that still runs (the readiness wait ticks on after a crash) must not hide that.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace velmo::launcher {

struct LauncherProgress {
  int percent = 0;
  std::string phase = "Initializing...";
  std::string state = "starting";
};

class ProgressBoard {
 public:
  void Set(int percent, const std::string& phase, const std::string& state);
  // The same, keeping the current percentage.
  void SetPhase(const std::string& phase, const std::string& state);
  LauncherProgress Read();

  // Called with every value as it is stored, in order (the set-up's tests follow the sequence
  // through it); an empty function removes it. It runs under the mutex: keep it short.
  void SetListener(std::function<void(const LauncherProgress&)> listener);

 private:
  void StoredLocked();

  std::mutex mu_;  // guards value_ and listener_
  LauncherProgress value_;
  std::function<void(const LauncherProgress&)> listener_;
};

// The launcher's one board.
ProgressBoard& launcherProgress();

inline void setProgress(int percent, const std::string& phase, const std::string& state) {
  launcherProgress().Set(percent, phase, state);
}
inline void setPhase(const std::string& phase, const std::string& state) {
  launcherProgress().SetPhase(phase, state);
}
inline LauncherProgress readProgress() { return launcherProgress().Read(); }
inline void setProgressListener(std::function<void(const LauncherProgress&)> listener) {
  launcherProgress().SetListener(std::move(listener));
}

}  // namespace velmo::launcher
