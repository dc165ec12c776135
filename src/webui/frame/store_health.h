// Whether the backend reports its knowledge base as failed (a database that failed its
// integrity check): read from the structured "store" member of its HealthCheck reply. The
// dashboard and the status page both show a failed store, so both ask here.
#pragma once

#include <string>

#include "pythonclient/client.h"
#include "velmo.pb.h"

namespace velmo::webui {

// The backend's message when the reply reports the store as failed, else empty. A failed store
// without a message still gives a text, so callers can test for emptiness alone.
std::string storeFailure(const velmo::v1::ToolResponse& health);

// One HealthCheck under a short deadline of its own; a backend that does not answer reports
// nothing (its absence is shown by the service's own status).
std::string askStoreFailure(pythonclient::Client& client);

}  // namespace velmo::webui
