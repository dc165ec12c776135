/*
 * Asks OpenSSL first; a result other than 1 means failure, and then the whole buffer is filled
 * from std::random_device.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <random>
#include <vector>

#include "base/hex.h"

namespace velmo::base {

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<uint8_t>(rd());
  }
  return HexEncode(b);
}

}  // namespace velmo::base
