#include "webui/ingest/progress_notice_view.h"

#include <chrono>

#include "base/duration.h"

namespace velmo::webui::views {

void ProgressCompletedNotice(Html& w, const jobs::IngestionJob& job) {
  w.put(
      R"~(<div class="alert success" style="padding: 20px; background: rgba(0, 229, 204, 0.1); border: 2px solid rgba(0, 229, 204, 0.3); border-radius: 12px;"><div style="display: flex; align-items: center; gap: 12px; margin-bottom: 12px;"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#00e5cc" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><polyline points="8 12 11 15 16 9"/></svg><span style="color: var(--accent, #00e5cc); font-weight: 700; font-size: 16px;">Ingestion Complete</span></div><p style="color: var(--ink, #e0e0e0); margin-bottom: 12px;">{})~",
      job.Message);
  if (job.EndTime) {
    const auto took = std::chrono::round<std::chrono::seconds>(*job.EndTime - job.StartTime);
    w.put(" in {}", base::FormatDuration(took));
  }
  w.put(
      R"~(</p><a href="/ui/search" class="button" style="display: inline-block; padding: 10px 20px; background: linear-gradient(135deg, #00e5cc 0%, #5b9eff 100%); color: white; text-decoration: none; border-radius: 8px; font-weight: 600;">Search Documents</a></div>)~");
}

void ProgressFailedNotice(Html& w, const jobs::IngestionJob& job) {
  w.put(
      R"~(<div class="alert error" style="padding: 20px; background: rgba(255, 59, 48, 0.1); border: 2px solid rgba(255, 59, 48, 0.3); border-radius: 12px;"><div style="display: flex; align-items: center; gap: 12px; margin-bottom: 12px;"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ff3b30" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><line x1="15" y1="9" x2="9" y2="15"/><line x1="9" y1="9" x2="15" y2="15"/></svg><span style="color: #ff3b30; font-weight: 700; font-size: 16px;">Ingestion Failed</span></div><p style="color: var(--ink, #e0e0e0); margin-bottom: 8px;">{}</p><p style="color: #ff6b6b; font-family: monospace; font-size: 14px;"><strong>Error:</strong> {}</p></div>)~",
      job.Message, job.Error.empty() ? std::string_view("Unknown error") : job.Error);
}

}  // namespace velmo::webui::views
