/*
 * Reads the arguments from left to right into a transport name or a request to exit, and a result
 * that carries an exit code must be acted on before its transport is used.
 */
#include "command_line.h"

#include <string_view>

namespace velmo::app {

void writeUsage(const std::string& program, std::ostream& err) {
  err << "Usage of " << program << ":\n"
      << "  -transport string\n"
      << "    \thttp|stdio|both (default from MCP_SERVER_TRANSPORT or http)\n";
}

CommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                             std::ostream& err) {
  CommandLine out;
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    writeUsage(program, err);
    out.exit_code = 2;
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is too short to be a flag, so it ends the flags as a plain word does.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: the flags end here
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string> value;
    // Only the first "=" splits, so -transport=a=b gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      writeUsage(program, err);
      out.exit_code = 0;
      return out;
    }
    if (name != "transport") {
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -transport");
      // Stepping i uses up the next argument as the value, even one that starts with a dash. When
      // the flag is repeated, the last value stands.
      value = args[++i];
    }
    out.transport = *value;
  }
  return out;
}

}  // namespace velmo::app
