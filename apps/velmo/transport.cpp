/*
 * Settles the transport name in two steps: the flag or the configured value is trimmed and
 * lowercased, with "http" for a blank result, and then a piped or redirected standard input may
 * turn "http" into "stdio". The name is checked last, so whatever the earlier steps yield passes
 * the same test.
 */
#include "transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace velmo::app {

namespace {

std::string trimLower(std::string_view text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

base::Result<TransportChoice> chooseTransport(std::string_view flag, std::string_view configured,
                                              std::string_view env, bool stdin_is_pipe_or_file) {
  TransportChoice choice;
  choice.transport = !flag.empty() ? trimLower(flag) : trimLower(configured);
  if (choice.transport.empty()) choice.transport = "http";
  // The env test keeps an explicit "http" in the variable from being switched. A flag of only
  // spaces still counts as given: it yields "http" and stays there.
  if (choice.transport == "http" && flag.empty() && trimLower(env).empty() &&
      stdin_is_pipe_or_file) {
    choice.transport = "stdio";
    choice.auto_switched = true;
  }
  if (choice.transport != "http" && choice.transport != "stdio" && choice.transport != "both") {
    return base::Fail("invalid transport: " + choice.transport +
                      " (expected http, stdio, or both)");
  }
  return choice;
}

bool stdinIsPipeOrFile() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  // Sockets count too, as does everything else that is not a character device.
  return !S_ISCHR(st.st_mode);
}

}  // namespace velmo::app
