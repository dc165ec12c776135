// What every console handler works with: the server's RPC client, metrics collector, settings,
// logger, the backend's supervisor and the function that starts the graceful shutdown. Made
// once by RegisterRoutes and never changed; the referenced objects outlive the router.
#pragma once

#include <functional>

#include "config/config.h"
#include "logging/logger.h"
#include "metrics/collector.h"
#include "pythonclient/client.h"
#include "services/service_manager.h"

namespace velmo::webui {

struct Console {
  pythonclient::Client& client;
  metrics::Collector& collector;
  const config::Config& cfg;
  logging::Logger logger;
  services::ServiceManager* manager = nullptr;  // null: no supervisor (tests, outside backend)
  std::function<void()> shutdown;               // may be empty in tests
};

}  // namespace velmo::webui
