// Whether the backend reports its knowledge base as failed (a database that failed its
// integrity check): read from the structured "store" member of its HealthCheck reply. The
// dashboard and the status page both show a failed store, so both ask here.
#pragma once

#include <optional>
#include <string>

#include "pythonclient/client.h"
#include "velmo.pb.h"

namespace velmo::webui {

// The backend's message when the reply reports the store as failed, else empty. A failed store
// without a message still gives a text, so callers can test for emptiness alone.
std::string storeFailure(const velmo::v1::ToolResponse& health);

// What one HealthCheck under a short deadline of its own (3 s) says: the store's failure (as
// above) and whether the backend gave no answer in time (it runs but hangs, or is stopped with
// SIGSTOP), with the RPC's own text. A backend that is not there at all is neither: its
// absence is shown by the service's own status.
struct BackendHealth {
  std::string storeFailure;
  bool notResponding = false;
  std::string detail;                            // the RPC's text when it did not respond
  std::optional<velmo::v1::ToolResponse> reply;  // when it answered
};
BackendHealth askBackendHealth(pythonclient::Client& client);

// askBackendHealth's store failure alone.
std::string askStoreFailure(pythonclient::Client& client);

}  // namespace velmo::webui
