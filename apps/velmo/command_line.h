// The server's command line: one flag, --transport (also -transport; the value after "=" or as
// the next argument). Parsing stops at the first argument that is not a flag ("--" ends the flags
// as well); everything after it is ignored. -h / -help ask for the usage text.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmo::app {

struct CommandLine {
  std::string transport;  // as written; empty when not given
  // Set when the process should end now: 0 after the usage was asked for, 2 after a bad flag.
  std::optional<int> exit_code;
};

// args excludes the program name. Errors and the usage text go to err.
CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                             std::ostream& err);

void writeUsage(const std::string& program, std::ostream& err);

}  // namespace velmo::app
