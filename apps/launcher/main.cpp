// velmo-launcher: the desktop entry of Velmo.
#include "console.h"
#include "launcher_run.h"

int main() {
  velmo::launcher::interactiveConsole = false;
  velmo::launcher::keepConsoleWindow = false;
  velmo::launcher::runLauncher();
}
