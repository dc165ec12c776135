/*
 * Checks the environment before the descriptor, so a set NO_COLOR wins even on a terminal.
 */
#include "logging/colour.h"

#include <unistd.h>

#include <cstdlib>

namespace velmo::logging {

bool ColourWanted(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  return ::isatty(fd) == 1;
}

}  // namespace velmo::logging
