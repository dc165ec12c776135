// Random job identifiers handed to the backend (and used as tracker keys for backups and
// restores): 16 bytes of secure randomness as 8-4-4-4-12 lower-case hex digits. Not an RFC 4122
// UUID: no version or variant bits, only uniqueness is promised.
#pragma once

#include <string>

namespace velmo::ingestion {

std::string newJobUUID();

}  // namespace velmo::ingestion
