/*
 * Draws the closing notice for a job that completed or failed. Both functions write one outer div
 * in pieces, straight into the caller's buffer: the opening box with title and message, then the
 * failed files, then the closing tag. The order of the writes is therefore the order on the page,
 * and a piece added later must stay before the final "</div>". Nothing is stored between calls.
 */
#include "webui/ingest/progress_notice_view.h"

#include <chrono>

#include "base/duration.h"
#include "webui/frame/progress_card_view.h"

namespace velmo::webui::views {

void ProgressCompletedNotice(Html& w, const jobs::IngestionJob& job) {
  // A job with failed files is not a success: it keeps the warning colour of its card.
  if (job.CompletedWithFailures()) {
    // Both variants of the box end inside an open paragraph, right after the message, so that the
    // run time can follow in the same sentence. The closing "</p>" is written once for both
    // further down.
    w.put(
        R"~(<div class="alert warning" style="padding: 20px; background: rgba(240, 173, 78, 0.1); border: 2px solid rgba(240, 173, 78, 0.35); border-radius: 12px;"><div style="display: flex; align-items: center; gap: 12px; margin-bottom: 12px;"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#f0ad4e" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M10.29 3.86 1.82 18a2 2 0 0 0 1.71 3h16.94a2 2 0 0 0 1.71-3L13.71 3.86a2 2 0 0 0-3.42 0z"/><line x1="12" y1="9" x2="12" y2="13"/><line x1="12" y1="17" x2="12.01" y2="17"/></svg><span style="color: var(--warning, #f0ad4e); font-weight: 700; font-size: 16px;">{}</span></div><p style="color: var(--ink, #e0e0e0); margin-bottom: 12px;">{})~",
        JobOutcomeTitle(job), job.Message);
  } else {
    w.put(
        R"~(<div class="alert success" style="padding: 20px; background: rgba(0, 229, 204, 0.1); border: 2px solid rgba(0, 229, 204, 0.3); border-radius: 12px;"><div style="display: flex; align-items: center; gap: 12px; margin-bottom: 12px;"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#00e5cc" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><polyline points="8 12 11 15 16 9"/></svg><span style="color: var(--accent, #00e5cc); font-weight: 700; font-size: 16px;">{}</span></div><p style="color: var(--ink, #e0e0e0); margin-bottom: 12px;">{})~",
        JobOutcomeTitle(job), job.Message);
  }
  // Without an end time the sentence simply stops after the message.
  if (job.EndTime) {
    // Rounds to the nearest whole second, with exact halves going to the even one: 2.6 s becomes 3
    // s, 2.5 s becomes 2 s, and a job of 0.4 s counts as 0 s.
    const auto took = std::chrono::round<std::chrono::seconds>(*job.EndTime - job.StartTime);
    w.put(" in {}", base::FormatDuration(took));
  }
  w.put("</p>");
  FailedFilesList(w, job);
  // The search link is offered for ingestion jobs alone; the notice of a backup, for example, ends
  // after its failed files.
  if (IsIngestionJob(job.Type)) {
    w.put(
        R"~(<a href="/ui/search" class="button" style="display: inline-block; margin-top: 12px; padding: 10px 20px; background: linear-gradient(135deg, #00e5cc 0%, #5b9eff 100%); color: white; text-decoration: none; border-radius: 8px; font-weight: 600;">Search Documents</a>)~");
  }
  w.put("</div>");
}

void ProgressFailedNotice(Html& w, const jobs::IngestionJob& job) {
  // Both arms are string_views, so the result points into job.Error itself and stays valid as long
  // as the job does. A bare literal in the first arm could make the conditional build a temporary
  // string and leave the view dangling.
  const std::string_view error = job.Error.empty() ? std::string_view("Unknown error") : job.Error;
  // The placeholders are filled in order: title, message, error, category label, suggestion. Label
  // and suggestion are both derived from the error text shown, so an empty error is categorized as
  // "Unknown error" too.
  w.put(
      R"~(<div class="alert error" style="padding: 20px; background: rgba(255, 59, 48, 0.1); border: 2px solid rgba(255, 59, 48, 0.3); border-radius: 12px;"><div style="display: flex; align-items: center; gap: 12px; margin-bottom: 12px;"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#ff3b30" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><line x1="15" y1="9" x2="9" y2="15"/><line x1="9" y1="9" x2="15" y2="15"/></svg><span style="color: #ff3b30; font-weight: 700; font-size: 16px;">{}</span></div><p style="color: var(--ink, #e0e0e0); margin-bottom: 8px;">{}</p><p style="color: #ff6b6b; font-family: monospace; font-size: 14px;"><strong>Error:</strong> {}</p><p class="error-category"><span class="error-category-label">{}</span> <span class="error-suggestion">{}</span></p>)~",
      JobOutcomeTitle(job), job.Message, error, categorizeErrorLabel(error),
      categorizeErrorSuggestion(error));
  FailedFilesList(w, job);
  w.put("</div>");
}

}  // namespace velmo::webui::views
