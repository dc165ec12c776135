// Lower-case hexadecimal text of bytes, and back (either letter case is read).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::base {

std::string HexEncode(std::span<const uint8_t> bytes);
// nullopt for an odd length or a character outside 0-9, a-f, A-F.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

}  // namespace velmo::base
