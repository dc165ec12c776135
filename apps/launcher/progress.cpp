#include "progress.h"

#include <mutex>

namespace velmo::launcher {

namespace {

std::mutex g_mu;  // guards g_progress
LauncherProgress g_progress;

}  // namespace

void setProgress(int percent, const std::string& phase, const std::string& state) {
  std::lock_guard lock(g_mu);
  g_progress = LauncherProgress{percent, phase, state};
}

void setPhase(const std::string& phase, const std::string& state) {
  std::lock_guard lock(g_mu);
  g_progress.phase = phase;
  g_progress.state = state;
}

LauncherProgress readProgress() {
  std::lock_guard lock(g_mu);
  return g_progress;
}

}  // namespace velmo::launcher
