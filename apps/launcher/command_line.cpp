/*
 * Turns the arguments into one command and answers those that need no start. The caller parses
 * first, then either starts Velmo for Run or passes the command on and exits with the code
 * returned.
 */
#include "command_line.h"

#include <fmt/format.h>

#include <cstdio>

#include "banner.h"

namespace velmo::launcher {

LauncherCommand parseLauncherCommand(const std::vector<std::string>& args) {
  // The whole list is searched for help and version before anything is called unknown, so "foo
  // --help" gives the usage. Between the two requests, the earlier one wins.
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help" || arg == "-help") return {LauncherCommand::Kind::Help, {}};
    if (arg == "--version" || arg == "-version") return {LauncherCommand::Kind::Version, {}};
  }
  // No argument is valid for a normal start, so whatever is left is an error and the first one is
  // named.
  if (!args.empty()) return {LauncherCommand::Kind::Bad, args.front()};
  return {};
}

std::string launcherUsage() {
  return "Usage: velmo-launcher [-h | --help | --version]\n"
         "\n"
         "Starts Velmo from its installation folder (the folder above bin): sets up the\n"
         "backend's Python environment the first time, checks the installation, starts\n"
         "bin/velmo, opens its progress page and then the web console in the browser, and\n"
         "supervises the server until it stops (Ctrl-C, SIGTERM or the page's Stop button).\n"
         "Its log is logs/velmo-launcher.log. When Velmo already runs, it opens the running\n"
         "web console instead.\n"
         "\n"
         "  -h, --help   print this text and exit\n"
         "  --version    print the version and exit\n";
}

int answerLauncherCommand(const LauncherCommand& command) {
  switch (command.kind) {
    case LauncherCommand::Kind::Help:
      std::fputs(launcherUsage().c_str(), stdout);
      return 0;
    case LauncherCommand::Kind::Version:
      std::fputs(fmt::format("velmo-launcher {}\n", kLauncherVersion).c_str(), stdout);
      return 0;
    case LauncherCommand::Kind::Bad:
      std::fputs(
          fmt::format("velmo-launcher: unknown argument: {}\n{}", command.argument, launcherUsage())
              .c_str(),
          stderr);
      return 2;
    // Run prints nothing and also gives 0, so the code cannot tell it from an answered request;
    // the caller has to look at the kind.
    case LauncherCommand::Kind::Run:
      break;
  }
  return 0;
}

}  // namespace velmo::launcher
