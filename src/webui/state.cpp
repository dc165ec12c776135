#include "webui/state.h"

#include <mutex>

#include "webui/upload_files.h"

namespace velmo::webui {
namespace {

std::mutex gMu;  // guards gManager, gLines and gShutdown
services::ServiceManager* gManager = nullptr;
std::optional<LineSource> gLines;
std::function<void()> gShutdown;

}  // namespace

jobs::JobTracker& globalJobTracker() {
  static auto* tracker = [] {
    auto* t = new jobs::JobTracker();
    // An upload's file goes once its job has completed or is gone (a failed job keeps it for
    // a retry).
    t->SetReleaseHook(releaseUploadFile);
    return t;
  }();
  return *tracker;
}

services::ServiceManager* serviceManager() {
  std::lock_guard lock(gMu);
  return gManager;
}

std::optional<LineSource> backendLineSource() {
  std::lock_guard lock(gMu);
  return gLines;
}

void requestShutdown() {
  std::function<void()> shutdown;
  {
    std::lock_guard lock(gMu);
    shutdown = gShutdown;
  }
  if (shutdown) shutdown();
}

void setShutdownFunc(std::function<void()> shutdown) {
  std::lock_guard lock(gMu);
  gShutdown = std::move(shutdown);
}

void detail::setBackend(services::ServiceManager* manager, std::optional<LineSource> lines) {
  std::lock_guard lock(gMu);
  gManager = manager;
  gLines = std::move(lines);
}

}  // namespace velmo::webui
