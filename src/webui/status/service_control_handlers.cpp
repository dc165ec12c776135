// Start, stop and restart of the backend service, and the full stop of the whole server.
#include <fmt/format.h>

#include <thread>

#include "http/reply.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/qdrant_probe.h"
#include "webui/frame/reply.h"
#include "webui/status/status_handlers.h"
#include "webui/status/status_view.h"

namespace velmo::webui {

void serviceControlHandler(const http::Request& req, http::Response& res, const Console& c,
                           std::string_view action) {
  if (req.method != "POST") return http::MethodNotAllowed(res, "POST");
  c.logger.Info()
      .Str("action", action)
      .Str("remote_addr", req.remote_addr)
      .Msg("Service control request");
  base::Status done;
  if (action != "start" && action != "stop" && action != "restart") {
    return http::Error(res, "Invalid action", 400);
  }
  if (c.manager == nullptr) {
    done = base::Fail("the backend service is not supervised by this server");
  } else if (action == "stop") {
    done = c.manager->StopPythonService();
  } else if (action == "start") {
    done = c.manager->StartPythonService();
  } else {
    done = c.manager->RestartPythonService();
  }
  // The store runs with the backend: the page this reply reloads must probe it afresh.
  forgetQdrantProbe();
  if (!done) {
    c.logger.Error().Err(done.error()).Str("action", action).Msg("Service control failed");
    return http::Error(res, fmt::format("Failed to {} service: {}", action, done.error().what()),
                       500);
  }
  res.set_header("HX-Redirect", "/ui/status");
  res.status = 200;
}

void stopAllHandler(const http::Request& req, http::Response& res, const Console& c) {
  c.logger.Warn().Str("remote_addr", req.remote_addr).Msg("Full stop requested from Web UI");
  views::Html w;
  views::StopAllNotice(w, rankingWords(keptRanking()).stopAllNotice);
  writeHTML(res, 200, std::move(w).str());
  // The notice is sent before the shutdown starts; the shutdown then waits for this request,
  // so it runs on its own thread.
  res.Flush();
  std::thread([shutdown = c.shutdown] {
    if (shutdown) shutdown();
  }).detach();
}

}  // namespace velmo::webui
