/*
 * Renders a status page body with three tabs: services, performance and logs. StatusPage writes
 * the heading and the headline metrics, then a section whose nested parts are callables run for
 * the "{}" gaps of its template, all writing into the same Html. The data comes ready in
 * StatusPageData, except for the logs, which the browser fetches itself. Alpine keeps the chosen
 * tab in one variable on the section, and htmx attributes send the full stop and poll the log
 * lines.
 */
#include <fmt/format.h>

#include "webui/views/status.h"

namespace velmo::webui::views {

namespace {

void header(Html& w) {
  w.put(R"~(<div class="page-header">
<h1 class="page-title">Status</h1>
<p class="page-subtitle">Services, performance metrics, backups and live logs</p>
</div>)~");
}

// The five gaps are filled by position, so a reordered card needs its arguments moved too. The
// success rate is used three times: for the CSS class, as text with one decimal (66.666 becomes
// "66.7%") and for the label beside it.
void overview(Html& w, const MetricsPageData& m) {
  w.put(R"~(
<section class="dashboard-section">
<div class="status-metrics-grid">
<div class="status-metric-card"><div class="status-metric-icon status-metric-icon-uptime"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><polyline points="12 6 12 12 16 14"/></svg></div><div class="status-metric-body"><div class="status-metric-label">Uptime</div><span class="status-metric-value pulse-text">{}</span></div></div>
<div class="status-metric-card"><div class="status-metric-icon status-metric-icon-requests"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="22 12 18 12 15 21 9 3 6 12 2 12"/></svg></div><div class="status-metric-body"><div class="status-metric-label">Total Requests</div><span class="status-metric-value">{}</span></div></div>
<div class="status-metric-card"><div class="status-metric-icon status-metric-icon-success"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="20 6 9 17 4 12"/></svg></div><div class="status-metric-body"><div class="status-metric-label">Success Rate</div><span class="status-metric-value {}">{}</span> <span class="status-metric-sub">{}</span></div></div>
</div>
</section>)~",
        m.Uptime, formatInt64(m.TotalRequests), getSuccessRateClass(m.SuccessRate),
        fmt::format("{:.1f}%", m.SuccessRate), getSuccessRateLabel(m.SuccessRate));
}

// Each button sets tab to a name that a panel's x-show compares with, so both spellings must match
// or the panel never opens. The variable lives on the section in StatusPage. The first button has
// its active class written out as well, so it is highlighted before Alpine runs.
void tabBar(Html& w) {
  // The event is sent in $nextTick, once Alpine has applied the new tab, so a listener does not
  // act on the old state.
  w.put(R"~(
<div class="status-tab-bar" role="tablist">
<button type="button" role="tab" class="status-tab-button status-tab-active" :class="{ 'status-tab-active': tab === 'services' }" :aria-selected="tab === 'services'" @click="tab = 'services'">Services</button>
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'performance' }" :aria-selected="tab === 'performance'" @click="tab = 'performance'">Performance</button>
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'logs' }" :aria-selected="tab === 'logs'" @click="tab = 'logs'; $nextTick(() => $dispatch('velmo-logs-shown'))">Logs</button>
</div>)~");
}

// The cards are written in the order server, backend, store. Only the backend's card is passed
// true for its controls; the server itself is ended by the Full Stop button below. That button
// needs a confirmation, and once its request has completed, result is no longer empty and x-show
// hides it, which prevents a second click.
void servicesPanel(Html& w, const StatusPageData& d) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'services'" x-transition.opacity>
<h2 class="section-title">Services</h2>
<div class="services-status-grid">{}{}{}
</div>
<div class="system-control-bar">
<div class="system-control-info"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6"/></svg><span>Full Stop terminates the Go server, Python service, and Qdrant — equivalent to stopping Velmo from the launcher.</span></div>
<div class="system-control-action" x-data="{ result: '' }">
<button type="button" class="btn btn-stop-all" x-show="result === ''" hx-post="/ui/services/stop-all" hx-confirm="Stop all Velmo services? The web UI will become unavailable." hx-target="next .stop-all-result" hx-swap="innerHTML" @htmx:after-request="result = 'sent'"><svg width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6"/></svg>Full Stop</button>
<div class="stop-all-result"></div>
</div>
</div>
</div>)~",
        [&d](Html& h) { ServiceStatusCard(h, d.GoStatus, false); },
        [&d](Html& h) { ServiceStatusCard(h, d.PythonStatus, true); },
        [&d](Html& h) { QdrantStatusCard(h, d.QdrantRunning, d.QdrantPort); });
}

// Without statistics the placeholder replaces the whole table, so neither headers nor the
// velmoToolTable component are written. Otherwise there is one row for each entry, in list order,
// until the user sorts in the browser.
void metricsTable(Html& w, const MetricsPageData& m) {
  if (m.ToolStats.empty()) {
    w.put(R"~(
<div class="empty-state"><svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="18" y1="20" x2="18" y2="10"/><line x1="12" y1="20" x2="12" y2="4"/><line x1="6" y1="20" x2="6" y2="14"/></svg>
<div class="empty-state-title">No Metrics Yet</div>
<p class="empty-state-message">Tool performance statistics will appear here once tools are used</p>
</div>)~");
    return;
  }
  // Taken over the whole list before the first row is written, because a row alone cannot know the
  // scale it is drawn against. The lambda copies this number but refers to m, which outlives the
  // call.
  const double largest = getMaxDuration(m.ToolStats);
  w.put(R"~(
<div class="table-wrapper" x-data="velmoToolTable">
<table class="metrics-table">
<thead><tr>
<th class="sortable-header" @click="sortOn('name')">Tool Name <span class="sort-icon" x-text="icon('name')">&#x21C5;</span></th>
<th class="sortable-header text-right" @click="sortOn('count')">Requests <span class="sort-icon" x-text="icon('count')">&#x2193;</span></th>
<th class="sortable-header text-right" @click="sortOn('avg')">Avg <span class="sort-icon" x-text="icon('avg')">&#x21C5;</span></th>
<th class="sortable-header text-right" @click="sortOn('min')">Min <span class="sort-icon" x-text="icon('min')">&#x21C5;</span></th>
<th class="sortable-header text-right" @click="sortOn('max')">Max <span class="sort-icon" x-text="icon('max')">&#x21C5;</span></th>
<th class="text-center">Range</th>
</tr></thead>
<tbody x-ref="body">{}
</tbody>
</table>
</div>)~",
        [&m, largest](Html& h) {
          for (const auto& t : m.ToolStats) ToolStatRow(h, t, largest);
        });
}

// x-cloak marks the panel as hidden until Alpine has started and can apply x-show; the services
// panel goes without it because its tab is open first.
void performancePanel(Html& w, const MetricsPageData& m) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'performance'" x-transition.opacity x-cloak>
<div class="metrics-table-container">{}
</div>
</div>)~",
        [&m](Html& h) { metricsTable(h, m); });
}

// The members are views, so the texts behind them must live until terminal returns; the callers
// pass string literals.
struct Terminal {
  std::string_view service, title;
};

// The service name goes into the script call through Js, as it stands inside a quoted JavaScript
// argument there, and plainly into the download link, the element id and the polled path. For "go"
// the first request is /ui/services/logs/go?offset=0&limit=100, so the pane starts from offset 0
// with at most 100 lines asked for. Later replies are added below the earlier ones by beforeend.
void terminal(Html& w, const Terminal& t) {
  // The pane's script (status.js) moves each poll to the offset the last reply named, so no
  // line is appended twice.
  w.put(R"~(
<div class="log-terminal" x-data="velmoLogPane('{}')">
<div class="log-terminal-header">
<span class="log-terminal-title">{}</span>
<div class="log-terminal-controls">
<select class="log-filter-select" x-model="logLevel" aria-label="Log level">
<option value="ALL">All Levels</option>
<option value="ERROR">ERROR</option>
<option value="WARNING">WARNING</option>
<option value="INFO">INFO</option>
<option value="DEBUG">DEBUG</option>
</select>
<input type="text" class="log-filter-input" placeholder="Search logs..." aria-label="Search logs" x-model="logSearch">
<a href="/ui/services/logs/download?service={}" class="btn btn-secondary btn-sm" download>Download</a>
</div>
</div>
<div id="{}-logs-container" class="log-terminal-body" x-ref="pane" hx-get="/ui/services/logs/{}?offset=0&amp;limit=100" hx-trigger="load, every 2s" hx-swap="beforeend"></div>
</div>)~",
        Js{t.service}, t.title, t.service, t.service, t.service);
}

// Needs no page data, since both panes begin at the same fixed offset. They are part of the page
// even while hidden, so their load trigger does not depend on the tab being opened.
void logsPanel(Html& w) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'logs'" x-transition.opacity x-cloak>
<div class="log-terminals-container">{}{}
</div>
</div>)~",
        [](Html& h) {
          terminal(h, {"go", "Go Server Logs"});
        },
        [](Html& h) {
          terminal(h, {"python", "Python Service Logs"});
        });
}

}  // namespace

// The four callables must follow the order of the gaps: tab bar, services, performance, logs. They
// capture d by reference, so they are valid only during this call. The script is named last, after
// the markup it works on.
void StatusPage(Html& w, const StatusPageData& d) {
  header(w);
  overview(w, d.Metrics);
  w.put(R"~(
<section class="dashboard-section" x-data="{ tab: 'services' }">{}{}{}{}
</section>
<script src="/ui/static/status.js"></script>)~",
        [](Html& h) { tabBar(h); }, [&d](Html& h) { servicesPanel(h, d); },
        [&d](Html& h) { performancePanel(h, d.Metrics); }, [](Html& h) { logsPanel(h); });
}

}  // namespace velmo::webui::views
