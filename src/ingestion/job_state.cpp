#include "ingestion/job_state.h"

#include <mutex>

#include "ingestion/upload_files.h"

namespace velmo::ingestion {
namespace {

std::mutex gMu;  // guards gLines
std::optional<LineSource> gLines;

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

std::optional<LineSource> backendLineSource() {
  std::lock_guard lock(gMu);
  return gLines;
}

void detail::setBackend(std::optional<LineSource> lines) {
  std::lock_guard lock(gMu);
  gLines = std::move(lines);
}

}  // namespace velmo::ingestion
