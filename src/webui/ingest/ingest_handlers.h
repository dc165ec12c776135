// The ingest page and what it polls (active jobs every 3 s, history every 10 s), ingestion of a
// folder on this machine that the backend reads itself (POST /ui/ingest/directory: no page
// posts there, a person or script may), and the retry of a failed upload from its card. The
// upload route itself is in upload_handler.h; the progress route in progress_handlers.h.
#pragma once

#include <cstdint>
#include <string>

#include "http/handler.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"

namespace velmo::webui {

void ingestPageHandler(const http::Request& req, http::Response& res, const Console& c);
void activeJobsHandler(const http::Request& req, http::Response& res, const Console& c);
void ingestHistoryHandler(const http::Request& req, http::Response& res, const Console& c);
void directoryIngestHandler(const http::Request& req, http::Response& res, const Console& c);
void retryJobHandler(const http::Request& req, http::Response& res, const Console& c);

// Entries below path that are not folders, path included; links are not followed and count as
// entries; what cannot be read is passed over. A file counts 1; an unreadable path 0.
int64_t countFilesInDirectory(const std::string& path);

void addIngestRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
