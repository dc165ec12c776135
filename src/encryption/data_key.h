// The 32-byte data key with which the backend encrypts stored data at rest. It depends on this
// machine (the fingerprint of its identifier) and on this installation (an identifier kept
// beside it), and is the same at every start, so data written in one run is readable in the next.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo::encryption {

using DataKey = std::array<uint8_t, 32>;

// SHA-256 of the machine identifier's text as read, as 64 lower-case hexadecimal digits.
base::Result<std::string> DeviceFingerprint();
std::string FingerprintOf(const std::string& machine_id);

// HKDF-SHA-256 over the decoded fingerprint, salted with the installation identifier and the
// fingerprint text. Fails when either input is empty or the fingerprint is not hexadecimal.
base::Result<DataKey> DeriveDataKey(const std::string& installation_id,
                                    const std::string& fingerprint);

// The installation identifier kept in <root>/.install_id (owner-only), made once from random
// bytes when the file does not exist yet.
base::Result<std::string> InstallationID(const std::string& root_dir);

// HKDF with SHA-256 (RFC 5869).
base::Result<std::vector<uint8_t>> HkdfSha256(std::span<const uint8_t> secret,
                                              std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length);

}  // namespace velmo::encryption
