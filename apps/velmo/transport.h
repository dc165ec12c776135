// Which transports the server serves. The flag wins over MCP_SERVER_TRANSPORT, which wins over
// "http"; with neither given, a standard input that is a pipe or a file (an MCP client started
// us) switches "http" to "stdio". A console or the null device (how the launcher starts the
// server) keeps "http".
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::app {

struct TransportChoice {
  std::string transport;  // "http", "stdio" or "both"
  bool auto_switched = false;

  [[nodiscard]] bool servesHTTP() const { return transport != "stdio"; }
  [[nodiscard]] bool servesStdio() const { return transport != "http"; }
};

// flag: the --transport value as given; configured: the transport of the settings; env: the
// MCP_SERVER_TRANSPORT variable as found after the settings were loaded.
base::Result<TransportChoice> chooseTransport(std::string_view flag, std::string_view configured,
                                              std::string_view env, bool stdin_is_pipe_or_file);

// Whether standard input can be examined and is not a character device.
bool stdinIsPipeOrFile();

}  // namespace velmo::app
