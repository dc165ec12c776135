// The two waits of the start-up budget: until the backend's RPC port accepts connections, then
// until its health check passes. Both end with the budget's error when its scope ends first, and
// with the reason at once when waiting on is pointless (the started backend has ended).
// Progress lines go to `progress` (standard error) only when asked, which is only for the
// "http" transport alone.
#pragma once

#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "logging/logger.h"
#include "pythonclient/client.h"

namespace velmo::app {

// One health check within the budget: success when the backend is ready, else an error whose
// text says why not (the RPC error, or the backend's own text when it answered with an error).
using HealthProbe = std::function<base::Status(const base::Context::Ptr& ctx)>;

// Asked after each failed probe: why waiting on is pointless (the backend has ended, the port's
// holder refuses or drops every connection), or nothing to wait on.
using Hopeless = std::function<std::optional<std::string>()>;

// address is "host:port".
base::Status waitForTCPPort(const base::Context::Ptr& ctx, const std::string& address,
                            bool showProgress, std::ostream& progress = std::cerr,
                            const Hopeless& hopeless = {});

base::Status waitForPythonReady(pythonclient::Client& client, const base::Context::Ptr& ctx,
                                const logging::Logger& logger, bool showProgress,
                                std::ostream& progress = std::cerr, const Hopeless& hopeless = {});

// The readiness wait over any probe; waitForPythonReady uses the backend's HealthCheck.
base::Status waitForReady(const HealthProbe& probe, const base::Context::Ptr& ctx,
                          const logging::Logger& logger, bool showProgress,
                          std::ostream& progress = std::cerr, const Hopeless& hopeless = {});

// The error of a scope that has ended: "context deadline exceeded" or "context canceled".
base::Error contextError(const base::Context::Ptr& ctx);

}  // namespace velmo::app
