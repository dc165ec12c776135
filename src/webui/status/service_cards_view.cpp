/*
 * Draws the service cards of the status page. ServicesGrid puts the three cards into an element
 * that keeps fetching its own replacement, so badges, errors and buttons follow the services
 * without a page reload. The status string steers the badge, the choice of buttons and the polling
 * pace, and each of these compares it on its own. A new status word therefore has to be considered
 * in kBadges, controls and serviceStateInMotion alike.
 */
#include <fmt/format.h>

#include "webui/status/status_view.h"

namespace velmo::webui::views {

namespace {

struct BadgeStyle {
  std::string_view status, stateClass, dotClass, label;
};

// Looked up by exact status text. "failed" and "not-responding" share one state class and differ
// only in their label.
constexpr BadgeStyle kBadges[] = {
    {"running", "status-running", "status-dot status-dot-pulse", "Running"},
    {"starting", "status-starting", "status-dot status-dot-blink", "Starting"},
    {"stopping", "status-stopping", "status-dot", "Stopping"},
    {"stopped", "status-stopped", "status-dot", "Stopped"},
    {"failed", "status-failed", "status-dot", "Failed"},
    {"restarting", "status-restarting", "status-dot status-dot-blink", "Restarting"},
    {"not-responding", "status-failed", "status-dot", "Not responding"},
};

// The common look for a port held by another program, a service's last error and trouble with the
// store; only the text varies.
void errorBlock(Html& w, std::string_view text) {
  w.put(
      R"~(<div class="service-error"><svg class="error-icon" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#ff6b6b" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><line x1="12" y1="8" x2="12" y2="12"/><line x1="12" y1="16" x2="12.01" y2="16"/></svg><span class="error-text">{}</span></div>)~",
      text);
}

// The button paths are fixed to the python service, so a card drawn with controls acts on that
// service whatever its own name says. The argument stopped is the wording for what goes down and
// appears only in the question asked before a stop. Each button is disabled while its request
// runs, which keeps a double click from sending it twice.
void controls(Html& w, std::string_view status, std::string_view stopped) {
  // A failed request shows its text as a toast (status.js); htmx does not swap error replies.
  if (status == "running" || status == "starting" || status == "not-responding") {
    w.put(R"~(
<div class="service-controls">
<button type="button" class="btn btn-secondary btn-sm" hx-post="/ui/services/python/stop" hx-confirm="Stop {}? This will disable search and ingestion until restarted." hx-disabled-elt="this">Stop</button>
<button type="button" class="btn btn-secondary btn-sm" hx-post="/ui/services/python/restart" hx-disabled-elt="this">Restart</button>
</div>)~",
          stopped);
  } else {
    w.put(R"~(
<div class="service-controls">
<button type="button" class="btn btn-primary btn-sm" hx-post="/ui/services/python/start" hx-disabled-elt="this">Start</button>
</div>)~");
  }
}

}  // namespace

// A status missing from kBadges is still shown, as its raw text with the unknown class, instead of
// leaving the card without a badge.
void ServiceStatusBadge(Html& w, std::string_view status) {
  for (const auto& b : kBadges) {
    if (b.status == status) {
      w.put(R"~(<span class="status-badge {}"><span class="{}"></span>{}</span>)~", b.stateClass,
            b.dotClass, b.label);
      return;
    }
  }
  w.put(R"~(<span class="status-badge status-unknown"><span class="status-dot"></span>{}</span>)~",
        status);
}

namespace {

// Expects a port whose state is known; ServiceStatusCard checks that first. The refused
// connections are reported whether or not the port is served.
void BackendPortStats(Html& w, const BackendPort& port) {
  if (port.served) {
    w.put(
        R"~(<div class="service-stat"><span class="stat-label">TCP port:</span> <span class="stat-value">{}</span></div>)~",
        port.port);
  } else {
    // The uid is optional: when the holder's owner could not be told, the text names just another
    // program.
    const std::string holder = port.heldByUid
                                   ? fmt::format("another user's program (uid {})", *port.heldByUid)
                                   : std::string("another program");
    errorBlock(w, fmt::format("TCP port {} is held by {}; the server reaches the backend over its "
                              "private socket, other clients cannot reach it",
                              port.port, holder));
  }
  // A caller gone before its owner could be looked up may be anyone's, the server's own port
  // probe among them: counted apart, never as another user's.
  std::string counts;
  int64_t unidentified = 0;
  // Entries 1001: 3, unknown: 2 and 1002: 1, met in that order, give "uid 1001: 3, uid 1002: 1" on
  // one line and 2 on the separate line below.
  for (const auto& [uid, count] : port.refused) {
    if (uid == "unknown") {
      unidentified += count;
      continue;
    }
    // Tests the text built so far, not the position in the loop, because a skipped "unknown" entry
    // may come first and must not leave a leading comma.
    if (!counts.empty()) counts += ", ";
    counts += fmt::format("uid {}: {}", uid, formatInt64(count));
  }
  if (!counts.empty()) {
    w.put(
        R"~(<div class="service-stat"><span class="stat-label">Refused connections of other users:</span> <span class="stat-value">{}</span></div>)~",
        counts);
  }
  if (unidentified > 0) {
    w.put(
        R"~(<div class="service-stat"><span class="stat-label">Connections closed before their owner was known:</span> <span class="stat-value">{}</span></div>)~",
        formatInt64(unidentified));
  }
}

}  // namespace

// Optional facts appear only when there is something to tell: no uptime line for an empty text, no
// restart line for a count of zero. The argument stopped matters only together with withControls,
// and port may be null for a service that has no such port to report.
void ServiceStatusCard(Html& w, const ServiceStatus& s, bool withControls, std::string_view stopped,
                       const BackendPort* port) {
  w.put(R"~(
<div class="service-status-card">
<div class="service-status-header"><h3>{}</h3>{}</div>
<div class="service-status-details">)~",
        s.Name, [&s](Html& h) { ServiceStatusBadge(h, s.Status); });
  if (!s.Uptime.empty()) {
    w.put(
        R"~(<div class="service-stat"><span class="stat-label">Uptime:</span> <span class="stat-value">{}</span></div>)~",
        s.Uptime);
  }
  if (s.RestartCount > 0) {
    w.put(
        R"~(<div class="service-stat"><span class="stat-label">Restarts:</span> <span class="stat-value">{}</span></div>)~",
        s.RestartCount);
  }
  // The null test must come first, as the cards without a port pass no pointer. A port whose state
  // is not known yet is left out entirely rather than shown as held.
  if (port != nullptr && port->known) BackendPortStats(w, *port);
  if (!s.LastError.empty()) errorBlock(w, s.LastError);
  // Closes the details block before the buttons, so they sit beside it inside the card; the last
  // put closes the card itself.
  w.put("</div>");
  if (withControls) controls(w, s.Status, stopped);
  w.put("\n</div>");
}

// A non-empty storeFailure outranks running: the badge says failed and the damage text is shown
// even when the port answers. The plain message about an unreachable store appears only without
// such a failure, so the card never shows both.
void QdrantStatusCard(Html& w, bool running, int port, std::string_view storeFailure,
                      std::string_view name) {
  const bool failed = !storeFailure.empty();
  w.put(R"~(
<div class="service-status-card{}">
<div class="service-status-header"><h3>{}</h3>{}</div>
<div class="service-status-details">
<div class="service-stat"><span class="stat-label">Port:</span> <span class="stat-value">{}</span></div>)~",
        failed ? " store-failed-card" : "", name,
        [running, failed](Html& h) {
          ServiceStatusBadge(h, failed ? "failed" : running ? "running" : "stopped");
        },
        port);
  if (failed) {
    // The store answers its port but its data is damaged: say so, and what mends it.
    errorBlock(w, storeFailure);
    // The button sets the page's tab variable, so this card works only inside a page whose script
    // scope defines tab with a 'backup' value.
    w.put(
        R"~(<p class="store-failed-advice">Searches may fail and changes are refused. Restore a backup from the <button type="button" class="link-button" @click="tab = 'backup'">Backup tab</button> to repair the knowledge base.</p>)~");
  } else if (!running) {
    errorBlock(w, "Not reachable — search and ingestion will fail");
  }
  w.put("</div>\n</div>");
}

// The states expected to pass by themselves. "failed" and "not-responding" count as settled, so
// they are polled at the slower pace.
bool serviceStateInMotion(std::string_view status) {
  return status == "starting" || status == "stopping" || status == "restarting";
}

void ServicesGrid(Html& w, const StatusPageData& d) {
  // The cards follow what happens while the page is open (a stop, an automatic restart, the
  // store going away): closely while the backend's state moves, at a calmer pace otherwise.
  const bool moving = serviceStateInMotion(d.PythonStatus.Status);
  // The swap replaces the whole element, trigger included. That is how the pace changes: a grid
  // drawn while starting asks again after 2 s, and the one drawn once running asks every 5 s. The
  // reply must again be a grid with this trigger, or the polling ends.
  w.put(R"~(
<div class="services-status-grid" id="services-status-grid" hx-get="/ui/status/services" hx-trigger="{}" hx-swap="outerHTML">{}{}{}
</div>)~",
        moving ? "every 2s" : "every 5s",
        [&d](Html& h) { ServiceStatusCard(h, d.GoStatus, false); },
        [&d](Html& h) {
          // The only card with controls and port details. The ranking's wording fills the stop
          // question here and names the store on the next card.
          ServiceStatusCard(h, d.PythonStatus, true, rankingWords(d.Ranking).servicesStopped,
                            &d.PythonPort);
        },
        [&d](Html& h) {
          QdrantStatusCard(h, d.QdrantRunning, d.QdrantPort, d.StoreFailure,
                           rankingWords(d.Ranking).storeName);
        });
}

// Has no trigger of its own, so unlike the grid it stays as drawn until something else replaces
// it.
void StopAllNotice(Html& w, std::string_view text) {
  w.put(R"~(<div class="stop-all-message">
<svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><rect x="9" y="9" width="6" height="6"/></svg>
<span>{}</span>
</div>)~",
        text);
}

}  // namespace velmo::webui::views
