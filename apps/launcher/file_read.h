// Reading a whole small file with the reason of a failure kept (an errno value).
#pragma once

#include <expected>
#include <string>

namespace velmo::launcher {

std::expected<std::string, int> readWholeFile(const std::string& path);

}  // namespace velmo::launcher
