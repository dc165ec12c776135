#include "progress.h"

#include <mutex>

namespace velmo::launcher {

namespace {

std::mutex g_mu;  // guards g_progress and g_listener
LauncherProgress g_progress;
std::function<void(const LauncherProgress&)> g_listener;

void storedLocked() {
  if (g_listener) g_listener(g_progress);
}

}  // namespace

void setProgress(int percent, const std::string& phase, const std::string& state) {
  std::lock_guard lock(g_mu);
  g_progress = LauncherProgress{percent, phase, state};
  storedLocked();
}

void setPhase(const std::string& phase, const std::string& state) {
  std::lock_guard lock(g_mu);
  g_progress.phase = phase;
  g_progress.state = state;
  storedLocked();
}

LauncherProgress readProgress() {
  std::lock_guard lock(g_mu);
  return g_progress;
}

void setProgressListener(std::function<void(const LauncherProgress&)> listener) {
  std::lock_guard lock(g_mu);
  g_listener = std::move(listener);
}

}  // namespace velmo::launcher
