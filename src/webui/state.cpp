#include "webui/state.h"

#include <mutex>

namespace velmo::webui {
namespace {

std::mutex gMu;  // guards gManager and gLines
const services::ServiceManager* gManager = nullptr;
std::optional<LineSource> gLines;

}  // namespace

jobs::JobTracker& globalJobTracker() {
  static auto* tracker = new jobs::JobTracker();
  return *tracker;
}

const services::ServiceManager* serviceManager() {
  std::lock_guard lock(gMu);
  return gManager;
}

std::optional<LineSource> backendLineSource() {
  std::lock_guard lock(gMu);
  return gLines;
}

void detail::setBackend(const services::ServiceManager* manager, std::optional<LineSource> lines) {
  std::lock_guard lock(gMu);
  gManager = manager;
  gLines = std::move(lines);
}

}  // namespace velmo::webui
