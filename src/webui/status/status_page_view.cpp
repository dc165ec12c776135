/*
 * Renders the body of the status page as HTML: a headline strip of metrics, then one tabbed
 * section with services, performance, backups and logs. StatusPage hands a filled record down to
 * small helpers, which write a markup template and fill its "{}" gaps from arguments, either
 * values or callables that write nested markup into the same Html. No service is queried here; the
 * data arrives ready in StatusPageData. Afterwards the browser takes over: Alpine attributes
 * switch tabs and hold small states, while htmx attributes send the forms, refresh the backup
 * table and poll the logs.
 */
#include <fmt/format.h>

#include "webui/frame/progress_card_view.h"
#include "webui/status/status_view.h"

namespace velmo::webui::views {

namespace {

void header(Html& w) {
  w.put(R"~(<div class="page-header">
<h1 class="page-title">Status</h1>
<p class="page-subtitle">Services, performance metrics, backups and live logs</p>
</div>)~");
}

// Gaps are filled by position: uptime, grouped request count, then CSS class, percentage and label
// of the success rate. A count of 1234567 shows as "1,234,567". Class and label come from the
// unrounded rate, while the text keeps one decimal, so 99.96 prints as "100.0%" but is still
// classified as 99.96.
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

// The buttons only set the Alpine variable tab, which StatusPage declares on the enclosing
// section, so this markup works only inside it. The first button carries status-tab-active as a
// plain class too, so it looks selected before Alpine starts; the :class binding removes it once
// another tab is chosen.
void tabBar(Html& w) {
  // The ~ in the raw string delimiter is needed: the click handlers contain a parenthesis followed
  // by a quote, which would end a plain R"( literal. The Logs button sends its event inside
  // $nextTick, so listeners hear it after Alpine has applied the tab change.
  w.put(R"~(
<div class="status-tab-bar" role="tablist">
<button type="button" role="tab" class="status-tab-button status-tab-active" :class="{ 'status-tab-active': tab === 'services' }" :aria-selected="tab === 'services'" @click="tab = 'services'">Services</button>
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'performance' }" :aria-selected="tab === 'performance'" @click="tab = 'performance'">Performance</button>
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'backup' }" :aria-selected="tab === 'backup'" @click="tab = 'backup'">Backup</button>
<button type="button" role="tab" class="status-tab-button" :class="{ 'status-tab-active': tab === 'logs' }" :aria-selected="tab === 'logs'" @click="tab = 'logs'; $nextTick(() => $dispatch('velmo-logs-shown'))">Logs</button>
</div>)~");
}

// The Full Stop button asks for confirmation first; if the user declines, no request is sent and
// the button stays. After a request, result becomes 'sent' and x-show hides the button, while the
// reply lands in the next .stop-all-result element. This panel has no x-cloak because it belongs
// to the opening tab and should be visible at once.
void servicesPanel(Html& w, const StatusPageData& d) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'services'" x-transition.opacity>
<h2 class="section-title">Services</h2>{}
<div class="system-control-bar">
<div class="system-control-info"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6"/></svg><span>{}</span></div>
<div class="system-control-action" x-data="{ result: '' }">
<button type="button" class="btn btn-stop-all" x-show="result === ''" hx-post="/ui/services/stop-all" hx-confirm="Stop all Velmo services? The web UI will become unavailable." hx-target="next .stop-all-result" hx-swap="innerHTML" @htmx:after-request="result = 'sent'"><svg width="15" height="15" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6"/></svg>Full Stop</button>
<div class="stop-all-result"></div>
</div>
</div>
</div>)~",
        rankingWords(d.Ranking).fullStopInfo, [&d](Html& h) { ServicesGrid(h, d); });
}

// An empty list gives a placeholder and returns before the table is written, so the sorting
// component velmoToolTable is present only when there are rows. Rows are written in the order of
// ToolStats; clicking a header calls sortOn in the browser, without a new request.
void metricsTable(Html& w, const MetricsPageData& m) {
  if (m.ToolStats.empty()) {
    w.put(R"~(
<div class="empty-state"><svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="18" y1="20" x2="18" y2="10"/><line x1="12" y1="20" x2="12" y2="4"/><line x1="6" y1="20" x2="6" y2="14"/></svg>
<div class="empty-state-title">No Metrics Yet</div>
<p class="empty-state-message">Tool performance statistics will appear here once tools are used</p>
</div>)~");
    return;
  }
  // Computed once, so that the rows share one scale. It is the largest average, not the largest
  // maximum: tools averaging 20, 50 and 80 ms give 80, even if one single call took 900 ms.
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

// x-show hides a panel without removing it, and x-cloak lets the stylesheet keep it hidden until
// Alpine has started; without it the panel could flash up below the services on load.
void performancePanel(Html& w, const MetricsPageData& m) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'performance'" x-transition.opacity x-cloak>
<div class="metrics-table-container">{}
</div>
</div>)~",
        [&m](Html& h) { metricsTable(h, m); });
}

// Writes nothing without running jobs, so no heading stands over an empty section. The handler
// puts only backup and restore jobs still marked "processing" into the list, so a finished job has
// no bar on the next page load.
void activeOperations(Html& w, const BackupPageData& b) {
  if (b.ActiveJobs.empty()) return;
  w.put(R"~(
<section class="backup-section">
<h2 class="section-title">Active Operations</h2>{}
</section>)~",
        [&b](Html& h) {
          for (const auto& job : b.ActiveJobs) ProgressBar(h, job);
        });
}

// When the field is not offered it is left out rather than hidden, so the restore form then posts
// no old_encryption_key at all.
void restoreKeyField(Html& w, bool offered) {
  if (!offered) return;
  // A password field: the key is a secret and must not stay on screen.
  w.put(R"~(
<div class="form-group">
<label class="form-label" for="restore-old-key">Old Encryption Key (for cross-machine restore)</label>
<input type="password" id="restore-old-key" name="old_encryption_key" placeholder="64-character hex string (leave empty if same machine)" autocomplete="off" spellcheck="false">
<p class="form-hint">Required only when restoring a backup from a different machine with encryption enabled.</p>
</div>)~");
}

// The arguments must keep the order of the gaps: running jobs, contents text, default directory,
// restore question, key field, table, then the two closing texts. Each form swaps its reply into
// its own result box, so the typed values stay. The restore form posts confirm=true from a hidden
// field; the question to the user is hx-confirm, and declining it sends nothing. The table is
// first drawn by the server, then fetched again on the Refresh button or when a backupsChanged
// event reaches the body.
void backupPanel(Html& w, const BackupPageData& b, const RankingWords& words) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'backup'" x-transition.opacity x-cloak>{}
<div class="backup-grid">
<div class="backup-card">
<h3>Create Backup</h3>
<p class="backup-card-description">{}</p>
<form hx-post="/ui/backup/create" hx-target="#backup-result" hx-swap="innerHTML">
<div class="form-group">
<label class="form-label" for="backup-label">Label (optional)</label>
<input type="text" id="backup-label" name="label" placeholder="e.g., before-migration">
</div>
<div class="form-group">
<label class="form-label" for="backup-output-dir">Output Directory</label>
<input type="text" id="backup-output-dir" name="output_dir" value="{}">
</div>
<button type="submit" class="button button-primary">Create Backup</button>
</form>
<div id="backup-result"></div>
</div>
<div class="backup-card">
<h3>Restore Backup</h3>
<p class="backup-card-description">Restore from a backup directory. This overwrites current data.</p>
<form hx-post="/ui/backup/restore" hx-target="#restore-result" hx-swap="innerHTML" hx-confirm="{}">
<div class="form-group">
<label class="form-label form-label-required" for="restore-path">Backup Path</label>
<input type="text" id="restore-path" name="backup_path" required placeholder="e.g., data/backups/velmo-backup-20260226-120000">
</div>{}
<input type="hidden" name="confirm" value="true">
<button type="submit" class="button button-danger">Restore Backup</button>
</form>
<div id="restore-result"></div>
</div>
</div>
<section class="backup-section">
<div class="backup-section-header">
<h2 class="section-title">Existing Backups</h2>
<button type="button" class="btn btn-secondary btn-sm" hx-get="/ui/backup/list" hx-target="#backup-table" hx-swap="innerHTML">Refresh</button>
</div>
<div class="metrics-table-container"><div id="backup-table" hx-get="/ui/backup/list" hx-trigger="backupsChanged from:body" hx-swap="innerHTML">{}</div></div>
</section>
<div class="backup-about">
<h3>About Backups</h3>
<p><strong>What gets backed up:</strong> {}</p>
<p><strong>Encryption:</strong> {}</p>
<p><strong>Cross-machine restore:</strong> Backups are portable. Path prefixes are automatically rewritten during restore. If encryption was enabled on the source machine, you need the source machine's encryption key for re-encryption.</p>
</div>
</div>)~",
        [&b](Html& h) { activeOperations(h, b); }, words.backupContents, b.DefaultDir,
        words.restoreConfirm, [&b](Html& h) { restoreKeyField(h, b.HasEncryption); },
        [&b](Html& h) { BackupTable(h, b); }, words.backupAbout, words.encryptionAbout);
}

// Holds views, not copies, so the texts must outlive the call to terminal; logsPanel passes string
// literals, which do.
struct Terminal {
  std::string_view service, title;
  int64_t start;  // offset of the first line the pane asks for
};

// The service name serves as script argument, download query, element id and log path, so it must
// match the registered routes, "go" or "python". Start and line limit appear twice, for the script
// and for the first request, and both places must agree. With 1000 captured lines the handler
// gives start 800, so the python pane first asks for
// /ui/services/logs/python?offset=800&limit=200; with 50 lines the start is 0. Replies are
// appended because of beforeend.
void terminal(Html& w, const Terminal& t) {
  // The pane opens on the newest lines; its script (status.js) then moves each poll to the
  // offset the last reply named, so no line is appended twice.
  w.put(R"~(
<div class="log-terminal" x-data="velmoLogPane('{}', {}, {})">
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
<div id="{}-logs-container" class="log-terminal-body" x-ref="pane" hx-get="/ui/services/logs/{}?offset={}&amp;limit={}" hx-trigger="load, every 2s, velmo-more" hx-swap="beforeend"></div>
</div>)~",
        Js{t.service}, t.start, kLogPaneOpeningLines, t.title, t.service, t.service, t.service,
        t.start, kLogPaneOpeningLines);
}

// The two panes have separate start offsets because each service has its own line count. Both are
// in the page from the beginning, hidden by x-show, so htmx's load trigger does not wait for this
// tab to be opened.
void logsPanel(Html& w, const StatusPageData& d) {
  w.put(R"~(
<div class="status-tab-panel" x-show="tab === 'logs'" x-transition.opacity x-cloak>
<div class="log-terminals-container">{}{}
</div>
</div>)~",
        [&d](Html& h) {
          terminal(h, {"go", "Velmo Server Logs", d.GoLogStart});
        },
        [&d](Html& h) {
          terminal(h, {"python", "Python Service Logs", d.PythonLogStart});
        });
}

// Shown by status.js once the server is gone (after a full stop, or when a poll finds no
// server); the page stops polling then.
void stoppedNotice(Html& w) {
  // The id is the handle by which the script finds this box, and the hidden attribute keeps it out
  // of sight until then, so both must stay in step with status.js.
  w.put(R"~(
<div id="velmo-stopped" class="velmo-stopped" role="alert" hidden>
<svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6"/></svg>
<div><strong class="velmo-stopped-title">Velmo has stopped</strong>
<p class="velmo-stopped-hint">This page no longer updates. Start Velmo again from the launcher, then reload this page.</p></div>
</div>)~");
}

}  // namespace

// The stopped notice comes first and outside the tabbed section, so it can be seen whichever tab
// is chosen.
void StatusPage(Html& w, const StatusPageData& d) {
  stoppedNotice(w);
  header(w);
  overview(w, d.Metrics);
  // The five gaps take the tab bar and the four panels in that order. The section's x-data holds
  // the tab variable they all read, so they must stay inside it. Only an empty pair "{}" is a gap:
  // the braces around tab: 'services' contain text and pass through as written. The script tag
  // follows the markup, so the elements above it exist when it runs.
  w.put(R"~(
<section class="dashboard-section" x-data="{ tab: 'services' }">{}{}{}{}{}
</section>
<script src="/ui/static/status.js"></script>)~",
        [](Html& h) { tabBar(h); }, [&d](Html& h) { servicesPanel(h, d); },
        [&d](Html& h) { performancePanel(h, d.Metrics); },
        [&d](Html& h) { backupPanel(h, d.Backup, rankingWords(d.Ranking)); },
        [&d](Html& h) { logsPanel(h, d); });
}

}  // namespace velmo::webui::views
