// The status page and its small views: service cards with their status badges, the vector
// store's card (failed when the backend reports its knowledge base damaged), the grid of the
// three that refreshes itself while the backend's state moves, rows of the performance table,
// the backup table and one captured log line.
// Pure functions of the records below (and of job copies), which the status, log and backup
// handlers fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/ingestion_job.h"
#include "webui/frame/backend_port.h"
#include "webui/frame/html.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

// A supervised service as the page shows it (the supervisor's own record, copied).
struct ServiceStatus {
  std::string Name;
  // "running", "starting", "stopping", "stopped", "failed", "restarting", or "not-responding"
  // (running, but the backend gave no answer within the page's deadline)
  std::string Status;
  std::string Uptime;  // empty: not shown
  int RestartCount = 0;
  std::string LastError;
};

// One captured log line; its offset is the handler's business, not the page's.
struct LogEntry {
  std::string Timestamp;
  std::string Level;
  std::string Message;
  std::string Color;  // CSS class of the level, e.g. "ansi-green"
};

struct ToolStat {
  std::string Name;
  int64_t Count = 0;
  double AvgDuration = 0;  // milliseconds
  double MinDuration = 0;
  double MaxDuration = 0;
};

struct MetricsPageData {
  std::string Uptime;
  int64_t TotalRequests = 0;
  double SuccessRate = 0;  // 0 to 100
  std::vector<ToolStat> ToolStats;
};

// One backup as the backend listed it; texts as sent, empty when missing. A backup the backend
// will not restore (not whole, or another account's) carries its reason in Problem.
struct BackupEntry {
  std::string Path;
  std::string Name;
  std::string Timestamp;
  std::string Label;
  std::string SizeHuman;
  bool EncryptionEnabled = false;
  std::string Origin;        // whether this installation wrote it, in the backend's words
  bool WrittenHere = false;  // its manifest carries this installation's check
  std::string Problem;
};

struct BackupPageData {
  std::vector<BackupEntry> Backups;
  std::vector<jobs::IngestionJob> ActiveJobs;  // running backups and restores, newest first
  std::string DefaultDir;
  bool HasEncryption = false;  // offer the old key of a backup from another machine
  std::string ListError;       // why there is no list to show (the backend did not answer)
};

struct StatusPageData {
  ServiceStatus GoStatus;
  ServiceStatus PythonStatus;
  bool QdrantRunning = false;
  int QdrantPort = 6333;     // the port the store is probed on
  std::string StoreFailure;  // the backend's message when its knowledge base failed, else empty
  BackendPort PythonPort;    // on the backend's card, when the backend reported it
  BackendRanking Ranking;    // names the store and what a stop ends
  MetricsPageData Metrics;
  BackupPageData Backup;
  // Where each log pane starts reading, so that it opens on the newest lines.
  int64_t GoLogStart = 0;
  int64_t PythonLogStart = 0;
};

// Lines a log pane opens with; later polls bring what was added since.
inline constexpr int kLogPaneOpeningLines = 200;

// Below 1000 (negative numbers too) the plain decimal text, else grouped with commas.
std::string formatInt64(int64_t n);
std::string_view getSuccessRateClass(double rate);
std::string_view getSuccessRateLabel(double rate);
// "width: 0%;" when largest is 0, else the share of largest, at most 100, as "width: 42.5%;".
std::string getDurationBarWidth(double average, double largest);
// The largest average (not the largest maximum), 0 for an empty list.
double getMaxDuration(const std::vector<ToolStat>& stats);

void ServiceStatusBadge(Html& w, std::string_view status);
// controls: the start/stop/restart buttons, which always address the backend service;
// stopped names what its stop ends, for the confirmation. port: the backend's TCP port and the
// refusals on it, shown on its card when known.
void ServiceStatusCard(Html& w, const ServiceStatus& s, bool controls,
                       std::string_view stopped = "the backend service",
                       const BackendPort* port = nullptr);
// storeFailure: the backend's message when its knowledge base failed (the card then shows it
// as failed, with what to do), else empty. name: the store as the backend's ranking has it.
void QdrantStatusCard(Html& w, bool running, int port, std::string_view storeFailure = {},
                      std::string_view name = "Search index");
void ToolStatRow(Html& w, const ToolStat& t, double largest);
void LogLine(Html& w, const LogEntry& l);
// The table of d.Backups, each row with its own restore form, or "No backups found".
void BackupTable(Html& w, const BackupPageData& d);

// The reply of the full stop, shown where its button was: text says what stops.
void StopAllNotice(Html& w, std::string_view text);

// The three service cards. While the backend is starting, stopping or restarting the grid
// asks for itself again every 2 s and is replaced whole, until the state settles.
void ServicesGrid(Html& w, const StatusPageData& d);
bool serviceStateInMotion(std::string_view status);

// The body of the status page (rendered inside Layout by its handler).
void StatusPage(Html& w, const StatusPageData& d);

}  // namespace velmo::webui::views
