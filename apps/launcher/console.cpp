#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace velmo::launcher {

bool interactiveConsole = false;
bool keepConsoleWindow = false;

void print(std::string_view text) { platform::WriteAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { platform::WriteAll(STDERR_FILENO, text); }

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  print(line);
}

void hideCurrentConsole() {}

void clearScreen() {
  if (::isatty(STDOUT_FILENO)) print("\033[H\033[2J");
}

void readLineFromConsole() {
  char c = 0;
  for (;;) {
    auto n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return;
  }
}

void pauseBeforeExit() {
  if (!interactiveConsole) return;
  printLine("  Press Enter to exit...");
  readLineFromConsole();
}

}  // namespace velmo::launcher
