/*
 * Cuts one random hex string into five dash-joined groups.
 */
#include "ingestion/job_uuid.h"

#include "base/random.h"

namespace velmo::ingestion {

std::string newJobUUID() {
  const std::string hex = base::RandomHex(16);
  // The cuts, 8+4+4+4+12, use each of the 32 digits from 16 bytes once.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace velmo::ingestion
