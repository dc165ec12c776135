/*
 * Renders the dashboard as HTML from one DashboardData, either as the whole page or as one of two
 * fragments the page fetches again every 5 seconds. The status line and the services line both
 * rest on systemHealth, which folds the backend's status word and the vector store's flag into
 * three states. Dashboard writes the header, then either a notice that the backend is down or the
 * onboarding and figures, and ends with the quick actions in both cases. The fragments share their
 * writers with the full page, so a poll yields the same markup as the first load.
 */
#include "webui/dashboard/dashboard_view.h"

#include "webui/frame/errors_view.h"
#include "webui/frame/format.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

// Both parts up is Healthy, exactly one is Degraded, none is Offline. Only the exact word
// "running" counts for the backend: an empty or other status, say "starting", with the vector
// store up gives Degraded. BackendDown plays no part here, so the status line can differ from the
// notice below it.
SystemHealth systemHealth(const DashboardData& d) {
  const bool backend = d.PythonStatus == "running";
  if (backend && d.QdrantRunning) return SystemHealth::Healthy;
  if (backend || d.QdrantRunning) return SystemHealth::Degraded;
  return SystemHealth::Offline;
}

// The step number alone decides: 1 is active, all others are pending. That fits the one place it
// is used, since Dashboard shows the onboarding only while the collection is empty and ingesting
// is then the next thing to do.
std::string_view onboardingStepCircle(int step, const DashboardData&) {
  return step == 1 ? "step-circle step-circle-active" : "step-circle step-circle-pending";
}

// Writes only the inside of the polled paragraph. The element with the hx-get stays in the page
// and keeps polling, because the swap replaces its innerHTML; a wrapper added here would be nested
// into it on the first poll.
void dashboardSystemStatus(Html& w, const DashboardData& d) {
  // There is no default branch, so a new SystemHealth value needs its own case or the line stays
  // blank.
  switch (systemHealth(d)) {
    case SystemHealth::Healthy:
      w.put(
          R"~(<span class="status-indicator"><span class="pulse-dot"></span></span> System Status: <span class="status-text">Online</span>)~");
      break;
    case SystemHealth::Degraded:
      w.put(
          R"~(<span class="status-indicator"><span class="pulse-dot pulse-dot-amber"></span></span> System Status: <span class="status-text" style="color:var(--amber,#f0ad4e)">Degraded</span>)~");
      break;
    case SystemHealth::Offline:
      w.put(
          R"~(<span class="status-indicator"><span class="pulse-dot pulse-dot-red"></span></span> System Status: <span class="status-text" style="color:var(--red,#ff6b6b)">Offline</span>)~");
      break;
  }
}

// This line knows two states where the status line knows three: Degraded falls into the else
// branch, so one missing service is enough to show the link to the status page. Like the status
// line it holds inner content only, for a polling div in onboarding.
void dashboardServicesIndicator(Html& w, const DashboardData& d) {
  if (systemHealth(d) == SystemHealth::Healthy) {
    w.put(
        R"~(<span class="pulse-dot"></span> <span style="font-size:var(--font-size-sm);color:var(--ink-soft);">Services running</span>)~");
  } else {
    w.put(
        R"~(<span class="pulse-dot pulse-dot-red"></span> <span style="font-size:var(--font-size-sm);color:var(--danger);">Services offline — <a href="/ui/status" style="color:var(--accent);">check status</a></span>)~");
  }
}

// The two polled fragments delegate to the writers the full page uses, so a change to either line
// reaches both the first load and the refresh.
void DashboardStatusPartial(Html& w, const DashboardData& d) { dashboardSystemStatus(w, d); }
void DashboardServicesPartial(Html& w, const DashboardData& d) { dashboardServicesIndicator(w, d); }

namespace {

// The texts of how search works, as the backend reported its ranking on this page's card.
RankingWords words(const DashboardData& d) {
  return rankingWords(rankingFrom(d.EmbeddingModel, d.EmbeddingDim));
}

// Shown for an empty collection. Only the services line inside it is polled; whether the section
// appears at all is decided when the page is rendered, so it stays until the next page load even
// if documents arrive meanwhile.
void onboarding(Html& w, const DashboardData& d) {
  // The arguments after the markup fill its {} slots strictly in order: services line, circle 1,
  // circle 2, search text, circle 3, explainer. Moving a card means moving its arguments too. Each
  // words(d) temporary lives until the end of the put call, so its texts can be passed straight
  // on.
  w.put(R"~(
<section class="dashboard-section">
<h2 class="section-title">Get Started</h2>
<div class="onboarding-wizard">
<div style="display:flex;align-items:center;gap:var(--space-3);margin-bottom:var(--space-2);" hx-get="/ui/dashboard/services" hx-trigger="every 5s" hx-swap="innerHTML">{}</div>
<div class="onboarding-wizard-steps">
<a href="/ui/ingest" class="onboarding-step-enhanced"><div class="{}">1</div><h3 class="step-title">Ingest Data</h3><p class="step-desc">Upload documents or code files to build your searchable knowledge base.</p></a>
<a href="/ui/search" class="onboarding-step-enhanced"><div class="{}">2</div><h3 class="step-title">Search</h3><p class="step-desc">{}</p></a>
<a href="/ui/mcp" class="onboarding-step-enhanced"><div class="{}">3</div><h3 class="step-title">Connect MCP</h3><p class="step-desc">Link Velmo to Claude, VS Code, or other AI assistants via MCP.</p></a>
</div>
<div class="onboarding-explainer">
<h3>What is Velmo?</h3>
<p>{}</p>
</div>
</div>
</section>)~",
        [&d](Html& h) { dashboardServicesIndicator(h, d); }, onboardingStepCircle(1, d),
        onboardingStepCircle(2, d), words(d).dashboardSearch, onboardingStepCircle(3, d),
        words(d).dashboardExplainer);
}

// Six slots for five cards, since the model card takes both the name and the dimension. Counts go
// through formatNumber, while CollectionSize is already text and is written as it comes. These
// figures are not polled and change only with a page load.
void statistics(Html& w, const DashboardData& d) {
  w.put(R"~(
<section class="dashboard-section">
<h2 class="section-title">Collection Statistics</h2>
<div class="stats-grid">
<div class="stat-card"><div class="stat-icon"><svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/></svg></div><div class="stat-content"><div class="stat-label">Total Documents</div><div class="stat-value">{}</div></div></div>
<div class="stat-card"><div class="stat-icon"><svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><rect x="14" y="14" width="7" height="7" rx="1"/></svg></div><div class="stat-content"><div class="stat-label">Total Chunks</div><div class="stat-value">{}</div></div></div>
<div class="stat-card"><div class="stat-icon"><svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg></div><div class="stat-content"><div class="stat-label">Sources</div><div class="stat-value">{}</div></div></div>
<div class="stat-card stat-card-wide"><div class="stat-icon"><svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="4"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/></svg></div><div class="stat-content"><div class="stat-label">Embedding Model</div><div class="stat-value-model">{}</div><div class="stat-sublabel">Dimensions: <span class="stat-dim">{}</span></div></div></div>
<div class="stat-card"><div class="stat-icon"><svg width="32" height="32" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 16V8a2 2 0 0 0-1-1.7l-7-4a2 2 0 0 0-2 0l-7 4A2 2 0 0 0 3 8v8a2 2 0 0 0 1 1.7l7 4a2 2 0 0 0 2 0l7-4a2 2 0 0 0 1-1.7z"/><polyline points="3.3 7 12 12 20.7 7"/><line x1="12" y1="22" x2="12" y2="12"/></svg></div><div class="stat-content"><div class="stat-label">Collection Size</div><div class="stat-value">{}</div></div></div>
</div>
</section>)~",
        formatNumber(d.TotalDocuments), formatNumber(d.TotalChunks), formatNumber(d.SourceCount),
        d.EmbeddingModel, formatNumber(d.EmbeddingDim), d.CollectionSize);
}

// Only the search card's description varies, with the ranking; the other cards are fixed text.
// Dashboard also calls this when the backend is down, when model and dimension may still be the
// defaults, so the ranking lookup has to cope with an empty name and 0.
void quickActions(Html& w, const DashboardData& d) {
  w.put(R"~(
<section class="dashboard-section">
<h2 class="section-title">Quick Actions</h2>
<div class="actions-grid">
<a href="/ui/search" class="action-card"><div class="action-icon action-icon-search"><svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="11" cy="11" r="7"/><line x1="21" y1="21" x2="16.65" y2="16.65"/></svg></div><div class="action-content"><h3 class="action-title">Search Documents</h3><p class="action-description">{}</p></div><div class="action-arrow"><svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="5" y1="12" x2="19" y2="12"/><polyline points="12 5 19 12 12 19"/></svg></div></a>
<a href="/ui/ingest" class="action-card"><div class="action-icon action-icon-ingest"><svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M22 12h-6l-2 3h-4l-2-3H2"/><path d="M5.5 5.1 2 12v6a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2v-6l-3.5-6.9"/><polyline points="9 6 12 9 15 6"/><line x1="12" y1="2" x2="12" y2="9"/></svg></div><div class="action-content"><h3 class="action-title">Ingest Files</h3><p class="action-description">Upload and process documents or code files into the collection</p></div><div class="action-arrow"><svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="5" y1="12" x2="19" y2="12"/><polyline points="12 5 19 12 12 19"/></svg></div></a>
<a href="/ui/metrics" class="action-card"><div class="action-icon action-icon-metrics"><svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="6" y1="20" x2="6" y2="13"/><line x1="12" y1="20" x2="12" y2="4"/><line x1="18" y1="20" x2="18" y2="9"/></svg></div><div class="action-content"><h3 class="action-title">View Metrics</h3><p class="action-description">Monitor system performance and operation statistics</p></div><div class="action-arrow"><svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="5" y1="12" x2="19" y2="12"/><polyline points="12 5 19 12 12 19"/></svg></div></a>
<a href="/ui/sources" class="action-card"><div class="action-icon action-icon-sources"><svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M4 19.5A2.5 2.5 0 0 1 6.5 17H20"/><path d="M6.5 2H20v20H6.5A2.5 2.5 0 0 1 4 19.5v-15A2.5 2.5 0 0 1 6.5 2z"/></svg></div><div class="action-content"><h3 class="action-title">Browse Sources</h3><p class="action-description">Explore all ingested document and code sources</p></div><div class="action-arrow"><svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="5" y1="12" x2="19" y2="12"/><polyline points="12 5 19 12 12 19"/></svg></div></a>
</div>
</section>)~",
        words(d).dashboardSearchAction);
}

}  // namespace

void StoreFailedNotice(Html& w, std::string_view failure) {
  // An empty message stands for a sound knowledge base, which lets Dashboard call this without a
  // test of its own.
  if (failure.empty()) return;
  w.put(R"~(
<div class="alert error store-failed" role="alert">
<strong class="store-failed-title">The knowledge base has failed</strong>
<p class="store-failed-message">{}</p>
<p class="store-failed-advice">Counts and search results may be wrong and changes are refused. Restore a backup on the <a href="/ui/status">Status</a> page (Backup tab).</p>
</div>)~",
        failure);
}

// The header with its polled status line comes first in every case, so it keeps updating even when
// the rest of the page is the backend notice. That notice itself goes away only with a new page
// load.
void Dashboard(Html& w, const DashboardData& d) {
  w.put(R"~(<div class="page-header">
<h1 class="page-title">Dashboard</h1>
<p class="page-subtitle" hx-get="/ui/dashboard/status" hx-trigger="every 5s" hx-swap="innerHTML">{}</p>
<div class="health-badges"></div>
</div>)~",
        [&d](Html& h) { dashboardSystemStatus(h, d); });
  // This has to be tested before the counts: they default to 0, and an unanswered backend would
  // otherwise look like an empty collection and bring up the onboarding. The quick actions are
  // still written, so the links stay in reach.
  if (d.BackendDown) {
    // Without the backend every figure would be a made-up 0 (and the onboarding a lie).
    w.put(R"~(
<section class="dashboard-section">{}</section>)~",
          [&d](Html& h) { BackendDownNotice(h, d.BackendDetail); });
    quickActions(w, d);
    return;
  }
  // Placed above the figures because it warns that they may be wrong.
  StoreFailedNotice(w, d.StoreFailure);
  // Both counts must be 0. With 0 documents but 12 chunks the collection is not treated as new and
  // the onboarding is left out; the statistics follow either way.
  if (d.TotalDocuments == 0 && d.TotalChunks == 0) onboarding(w, d);
  statistics(w, d);
  quickActions(w, d);
}

}  // namespace velmo::webui::views
