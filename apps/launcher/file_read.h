// Reading a whole small file with the reason of a failure kept (an errno value), and writing a
// whole text to a descriptor.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace velmo::launcher {

std::expected<std::string, int> readWholeFile(const std::string& path);

// Writes all of the text, resuming after interruptions; false when a write fails.
bool writeWhole(int fd, std::string_view text);

}  // namespace velmo::launcher
