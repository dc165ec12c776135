// Number texts shared by the console's views. Total over the whole int64 range (the smallest
// value included), so no backend figure can make them misbehave.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::webui::views {

// Digits grouped in threes with commas: 1234567 gives "1,234,567", 999 gives "999".
std::string formatWithCommas(int64_t n);
// formatWithCommas for any value, with "-" in front of negative ones.
std::string formatNumber(int64_t n);

}  // namespace velmo::webui::views
