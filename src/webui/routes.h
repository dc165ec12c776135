// Puts the whole web console onto the server's router: every page's routes under /ui, the static
// assets and the favicon, each behind the request guard. The one place that knows every page;
// called once during start-up, before the router answers its first request.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "http/router.h"
#include "logging/logger.h"
#include "metrics/collector.h"
#include "pythonclient/client.h"
#include "services/service_manager.h"

namespace velmo::webui {

// The upload route, whose body the server must hand over as a stream rather than buffered.
extern const std::string_view kStreamedUploadPath;

// Keeps the manager and the shutdown function for the console, starts the job clean-up and
// registers every route. The objects passed must live until the process ends.
base::Status RegisterRoutes(http::Router& mux, pythonclient::Client& client,
                            metrics::Collector& collector, const config::Config& cfg,
                            const logging::Logger& logger, services::ServiceManager* manager,
                            std::function<void()> shutdown);

}  // namespace velmo::webui
