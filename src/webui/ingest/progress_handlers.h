// The answer to a progress card's poll (GET /ui/progress/<job id>): a fresh card while the job
// runs, a final notice once it has ended (which ends the polling), or an error box. A running
// job past its deadline is failed here, so a card never polls a stuck job forever.
#pragma once

#include "http/handler.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"

namespace velmo::webui {

void progressHandler(const http::Request& req, http::Response& res, const Console& c);
// GET /ui/ingest/jobs/<job id>/files and .../failed: the items of a card's folded lists (a
// batch's file names, the failed files with their reasons), fetched when the list is opened.
void jobListHandler(const http::Request& req, http::Response& res, const Console& c);

void addProgressRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
