// Small text helpers shared by components: white-space trimming and splitting at a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::base {

// Without the blanks, tabs, line breaks, carriage returns, vertical tabs and form feeds at
// either end.
std::string_view TrimSpace(std::string_view text);

// The pieces between separators: n separators give n + 1 pieces (empty ones included).
std::vector<std::string> Split(std::string_view text, char separator);

}  // namespace velmo::base
