// The dashboard page ("/ui/") and its two polled fragments: collection statistics from the
// backend, the backend's status from its supervisor and whether the vector store answers.
#pragma once

#include "http/handler.h"
#include "velmo.pb.h"
#include "webui/console.h"
#include "webui/views/dashboard.h"

namespace velmo::webui {

void dashboardHandler(const http::Request& req, http::Response& res, const Console& c);
// "/ui/dashboard/status" and "/ui/dashboard/services"; no backend call.
void dashboardStatusPartialHandler(const http::Request& req, http::Response& res, const Console& c);

views::DashboardData parseDashboardData(const velmo::v1::ToolResponse& reply);

}  // namespace velmo::webui
