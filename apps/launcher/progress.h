// What the launcher page shows of the start-up: a percentage, the phase text and the state
// ("starting", "ready" or "error"), always replaced and read as one triple under one mutex.
#pragma once

#include <functional>
#include <string>

namespace velmo::launcher {

struct LauncherProgress {
  int percent = 0;
  std::string phase = "Initializing...";
  std::string state = "starting";
};

void setProgress(int percent, const std::string& phase, const std::string& state);
// The same, keeping the current percentage.
void setPhase(const std::string& phase, const std::string& state);
LauncherProgress readProgress();

// Called with every value as it is stored, in order (the set-up's tests follow the sequence
// through it); an empty function removes it. It runs under the progress mutex: keep it short.
void setProgressListener(std::function<void(const LauncherProgress&)> listener);

}  // namespace velmo::launcher
