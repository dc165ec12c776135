/*
 * Sends console text straight to the standard descriptors, past the stdio buffers. One shared flag
 * decides whether colour codes are stripped first.
 */
#include "console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "output_reader.h"
#include "platform/files.h"

namespace velmo::launcher {

bool interactiveConsole = false;
bool keepConsoleWindow = false;

namespace {
// Atomic because several tasks print while another may switch it.
std::atomic<bool> g_console_is_log{false};

void writeTo(int fd, std::string_view text) {
  if (g_console_is_log) {
    platform::WriteAll(fd, stripAnsi(text));
  } else {
    platform::WriteAll(fd, text);
  }
}
}  // namespace

void setConsoleIsLog(bool intoLog) { g_console_is_log = intoLog; }
bool consoleIsLog() { return g_console_is_log; }

void print(std::string_view text) { writeTo(STDOUT_FILENO, text); }
void printErr(std::string_view text) { writeTo(STDERR_FILENO, text); }

void printLine(std::string_view text) {
  // Text and line break are joined first so that they leave in one write.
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
    // End of input or a read error counts as an answer, so a closed standard input does not hang
    // the launcher.
    if (n <= 0 || c == '\n') return;
  }
}

void pauseBeforeExit() {
  if (!interactiveConsole) return;
  printLine("  Press Enter to exit...");
  readLineFromConsole();
}

}  // namespace velmo::launcher
