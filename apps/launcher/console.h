// The launcher's console: its two flags, the colour styles of its messages and the helpers the
// flags switch. Every print is one whole write, so prints of several tasks never mix inside a
// line; once the launcher log is open both standard streams lead into it.
#pragma once

#include <string_view>

namespace velmo::launcher {

// Fixed by the program's entry before anything else runs; false in the delivered program.
extern bool interactiveConsole;
extern bool keepConsoleWindow;

// Set once both standard streams lead into the launcher log: prints then lose their colour
// codes, and a server line is not printed beside the log line that already carries it.
void setConsoleIsLog(bool intoLog);
bool consoleIsLog();

namespace style {
inline constexpr std::string_view bold = "\033[1m";
inline constexpr std::string_view dim = "\033[2m";
inline constexpr std::string_view red = "\033[31m";
inline constexpr std::string_view green = "\033[32m";
inline constexpr std::string_view yellow = "\033[33m";
inline constexpr std::string_view cyan = "\033[36m";
inline constexpr std::string_view reset = "\033[0m";
}  // namespace style

// The text as given (no line break added) to standard output or standard error.
void print(std::string_view text);
void printErr(std::string_view text);
// The text and a line break.
void printLine(std::string_view text = "");

// A Linux terminal window belongs to the user, not to us: nothing to hide.
void hideCurrentConsole();
// Clears the screen, only when standard output is a terminal.
void clearScreen();
// With interactiveConsole: "Press Enter to exit..." and one line read; otherwise nothing.
void pauseBeforeExit();
// Reads one line from standard input (the answer to a prompt).
void readLineFromConsole();

}  // namespace velmo::launcher
