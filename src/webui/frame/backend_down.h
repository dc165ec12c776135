// Telling a backend that does not answer apart from one that answered with a failure: the first
// is said in words ("not running — see Status") on every page that calls the backend, with the
// RPC's own text kept below it for whoever needs the detail.
#pragma once

#include <grpcpp/grpcpp.h>

#include <string_view>

#include "http/handler.h"

namespace velmo::webui {

// True when the call failed because nothing answered at the backend's address (the channel's
// UNAVAILABLE, after its own retries).
bool backendNotRunning(const grpc::Status& status);

// True when the backend gave no answer within the call's deadline: it runs (its port takes the
// connection) but is stuck or stopped (SIGSTOP), so a page shows that instead of waiting on.
bool backendNotResponding(const grpc::Status& status);

// The notice as a fragment in place of a results region; status 200 so that htmx swaps it in.
void renderHTMLBackendDown(http::Response& res, std::string_view detail);
// The same for a backend that runs but does not answer.
void renderHTMLBackendNotResponding(http::Response& res, std::string_view detail);

}  // namespace velmo::webui
