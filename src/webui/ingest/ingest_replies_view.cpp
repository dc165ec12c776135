/*
 * Writes the HTML fragments that answer an accepted upload and a started folder ingestion. For an
 * upload, htmx puts the notice into the form's result area, while the active-jobs list goes along
 * out of band into its own container. Both fragments then stay current in the browser: the upload
 * notice watches refreshes of that list, and the folder notice fetches the job's progress.
 */
#include "webui/ingest/ingest_replies_view.h"

#include <fmt/format.h>

#include "webui/ingest/ingest_view.h"

namespace velmo::webui::views {

void UploadReply(Html& w, const UploadReplyData& d) {
  // A single file is named; three give "3 files".
  const std::string what =
      d.Accepted.size() == 1 ? d.Accepted.front() : fmt::format("{} files", d.Accepted.size());
  // The notice points at the Active Jobs list only while that list shows a running job: once
  // a refresh of the list has none, the jobs have ended and it says so instead.
  w.put(
      R"~(<div class="ingest-started-notice" x-data="{ ended: false }" @htmx:after-settle.window="if ($event.detail.target &amp;&amp; $event.detail.target.id === 'active-jobs-container' &amp;&amp; !$event.detail.target.querySelector('.active-jobs-running')) ended = true" style="padding:14px 20px;background:rgba(0,229,204,0.06);border:1px solid rgba(0,229,204,0.2);border-radius:10px;color:var(--ink-soft,#a0a0a0);font-size:13px;display:flex;align-items:center;gap:10px;"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#00e5cc" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" style="flex-shrink:0"><polyline points="20 6 9 17 4 12"/></svg><span x-show="!ended">Ingestion started for {} — see Active Jobs above for progress.</span><span x-show="ended" x-cloak style="display:none">Ingestion of {} has ended — see its outcome above.</span></div>)~",
      Name{what}, Name{what});
  // Each refused file gets its own note, so a partly refused upload shows both outcomes.
  for (const auto& note : d.Refused) {
    w.put(
        R"~(<div style="padding:14px 18px;background:rgba(224,90,90,0.1);border:1px solid rgba(224,90,90,0.3);border-radius:10px;margin-top:12px;color:#e05a5a;font-size:13px;overflow-wrap:anywhere;">{}</div>)~",
        Name{note});
  }
  // The id must match the container in Ingest, since htmx finds the element to fill by it;
  // innerHTML keeps that container and its polling.
  w.put(R"~(<div id="active-jobs-container" hx-swap-oob="innerHTML">{}</div>)~",
        [&d](Html& h) { ActiveJobsList(h, d.ActiveJobs, jobs::Clock::now(), d.Ranking); });
}

void DirectoryIngestStarted(Html& w, const std::string& path, int64_t fileCount,
                            const std::string& jobID) {
  // The empty div asks for the job's progress after 2 seconds and is replaced by the answer, its
  // trigger included. The ID is URL-encoded because it forms part of the path.
  w.put(
      R"~(<div class="alert success" style="padding: 20px; background: rgba(0, 229, 204, 0.1); border: 2px solid rgba(0, 229, 204, 0.3); border-radius: 12px; margin-bottom: 20px;"><div style="display: flex; align-items: center; gap: 12px; margin-bottom: 16px;"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="#00e5cc" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><polyline points="8 12 11 15 16 9"/></svg><span style="color: var(--accent, #00e5cc); font-weight: 600; font-size: 16px;">Ingestion Started</span></div><p style="color: var(--ink-soft, #a0a0a0); margin-bottom: 16px;">Processing directory: {} ({} files)</p><div hx-get="/ui/progress/{}" hx-trigger="every 2s" hx-swap="outerHTML"></div></div>)~",
      Name{path}, fileCount, URLEncode(jobID));
}

}  // namespace velmo::webui::views
