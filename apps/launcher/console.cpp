#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmo::launcher {

bool interactiveConsole = false;
bool keepConsoleWindow = false;

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void print(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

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
