/*
 * Turns 16 random bytes into 32 hex digits with dashes after the 8th, 12th, 16th and 20th, 36
 * characters in all.
 */
#include "webui/job_uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include "base/hex.h"

namespace velmo::webui {

std::string newJobUUID() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The kernel's source directly, should OpenSSL's generator be unavailable.
    std::random_device rd;
    // Each draw gives an unsigned int, of which the cast keeps the low byte.
    for (auto& byte : b) byte = static_cast<uint8_t>(rd());
  }
  const std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace velmo::webui
