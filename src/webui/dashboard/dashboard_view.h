// The dashboard page and its two polled fragments (system status line and services line), pure
// functions of one DashboardData.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webui/frame/html.h"

namespace velmo::webui::views {

struct DashboardData {
  int64_t TotalDocuments = 0;
  int64_t TotalChunks = 0;
  int64_t SourceCount = 0;
  std::string EmbeddingModel;
  int64_t EmbeddingDim = 0;
  std::string CollectionSize;
  std::string PythonStatus;  // the backend's status word, or empty when unknown
  bool QdrantRunning = false;
  bool GraphRAGReady = false;  // kept for callers; no view shows it
  // The backend did not answer: the page says so (with the RPC's text) instead of statistics.
  bool BackendDown = false;
  std::string BackendDetail;
  std::string StoreFailure;  // the backend's message when its knowledge base failed, else empty
};

enum class SystemHealth { Healthy, Degraded, Offline };

SystemHealth systemHealth(const DashboardData& d);
std::string_view onboardingStepCircle(int step, const DashboardData& d);

void dashboardSystemStatus(Html& w, const DashboardData& d);
void dashboardServicesIndicator(Html& w, const DashboardData& d);

// The failed knowledge base with the backend's message and what to do; nothing when sound.
void StoreFailedNotice(Html& w, std::string_view failure);

void Dashboard(Html& w, const DashboardData& d);
void DashboardStatusPartial(Html& w, const DashboardData& d);
void DashboardServicesPartial(Html& w, const DashboardData& d);

}  // namespace velmo::webui::views
