// The console banner written once the web console is up (the "http" transport alone): where
// the console's pages are and how to use the stdio transport. Colour only when asked for.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace velmo::app {

void writeBanner(std::ostream& out, const std::string& host, int64_t port, bool colour);

}  // namespace velmo::app
