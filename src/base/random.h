// Identifiers drawn from the secure random source (OpenSSL, else the kernel's through
// std::random_device), written as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <string>

namespace velmo::base {

// `bytes` random bytes as 2 × bytes hexadecimal digits, high half of each byte first.
std::string RandomHex(size_t bytes);

}  // namespace velmo::base
