// The dashboard page ("/ui/") and its two polled fragments: collection statistics from the
// backend, the backend's status from its supervisor and whether the vector store answers.
#pragma once

#include "http/handler.h"
#include "velmo.pb.h"
#include "webui/dashboard/dashboard_view.h"
#include "webui/frame/console.h"
#include "webui/frame/console_routes.h"

namespace velmo::webui {

void dashboardHandler(const http::Request& req, http::Response& res, const Console& c);
// "/ui/dashboard/status" and "/ui/dashboard/services"; no backend call.
void dashboardStatusPartialHandler(const http::Request& req, http::Response& res, const Console& c);

views::DashboardData parseDashboardData(const velmo::v1::ToolResponse& reply);

// "/ui/" (also "/ui"; any other path below /ui/ that no route claims is not found) and the
// two fragments.
void addDashboardRoutes(ConsoleRoutes& routes);

}  // namespace velmo::webui
