// velmo-launcher: the desktop entry of Velmo.
#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "console.h"
#include "launcher_run.h"

// Answers any command other than Run at once and returns its code as the exit code; for Run it
// clears both console flags first, because runLauncher takes no arguments.
int main(int argc, char** argv) {
  const auto command =
      velmo::launcher::parseLauncherCommand(std::vector<std::string>(argv + 1, argv + argc));
  if (command.kind != velmo::launcher::LauncherCommand::Kind::Run) {
    const int code = velmo::launcher::answerLauncherCommand(command);
    std::fflush(stdout);
    return code;
  }
  velmo::launcher::interactiveConsole = false;
  velmo::launcher::keepConsoleWindow = false;
  velmo::launcher::runLauncher();
}
