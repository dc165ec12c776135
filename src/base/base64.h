// Standard Base64 (RFC 4648 alphabet, "=" padding), for data handed to browser scripts.
#pragma once

#include <string>
#include <string_view>

namespace velmo::base {

std::string Base64Encode(std::string_view data);

}  // namespace velmo::base
