// The status page and the requests its controls send: the page itself, the two log panes'
// line fragments, start/stop/restart of the backend service, the full stop of the whole
// server, and the download of the server's or the backend's log file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "services/ring_buffer.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"
#include "webui/status/status_view.h"

namespace velmo::webui {

void statusPageHandler(const http::Request& req, http::Response& res, const Console& c);
// The services tab's three cards alone, which poll themselves while the backend's state moves.
void servicesGridHandler(const http::Request& req, http::Response& res, const Console& c);
// service: "go" or "python". Query offset (default 0) and limit (default 100).
void logsHandler(const http::Request& req, http::Response& res, const Console& c,
                 std::string_view service);
// action: "start", "stop" or "restart"; waits for the supervisor to finish.
void serviceControlHandler(const http::Request& req, http::Response& res, const Console& c,
                           std::string_view action);
// Answers with the notice, then starts the graceful shutdown 300 ms later.
void stopAllHandler(const http::Request& req, http::Response& res, const Console& c);
void logsDownloadHandler(const http::Request& req, http::Response& res, const Console& c);

// A captured line as a log pane shows it. The backend writes its own date, time and level
// before each message; that time replaces the capture time and the prefix is dropped, so the
// pane shows time and level once. Other lines pass as captured.
views::LogEntry displayedLogLine(std::string_view service, const services::LogLine& line);

// A signed decimal (an optional "+" or "-" and digits only); out-of-range values give the
// nearest end of the range; anything else gives nothing.
std::optional<int64_t> parseDecimal(std::string_view text);

// The two files the download may send, where the logging writes them: the server's own text
// log (LOGGING_LOG_DIRECTORY, relative to the working folder) and the backend's (the same
// folder name, relative to the installation, where the backend runs).
std::string serverLogFile();
std::string backendLogFile(const std::string& rootDir);

void addStatusRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
