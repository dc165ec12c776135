// The launcher's view of the server's settings and the addresses made from them, and the
// launcher's own settings from its environment. Loading the server's settings may also set
// variables of the process environment, so every reader or writer of the environment in the
// launcher holds environmentLock().
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "config/config.h"

namespace velmo::launcher {

std::mutex& environmentLock();

// The launcher's environment variable, trimmed; "" when unset or blank.
std::string launcherSetting(const char* name);
// The launcher's environment variable as a duration text, at least 1 ms; def when it is unset or
// not a positive duration.
std::chrono::milliseconds launcherDuration(const char* name, std::chrono::milliseconds def);

// Settings as the server will see them (the same loader, from `.env` and the environment);
// when they cannot be loaded, the defaults host 127.0.0.1, port 3235, paths /mcp and /ui.
config::Config loadServerConfig();

// Trimmed; empty gives "/ui"; a leading "/" loses every trailing "/"; otherwise "/" in front.
std::string normalizeWebUIPath(const std::string& path);
// Trimmed; empty gives "/mcp"; otherwise "/" in front unless there is one.
std::string normalizeMcpPath(const std::string& path);

// Where the server is reached from this machine. A wildcard host is reached on loopback: 0.0.0.0
// as 127.0.0.1 and :: as ::1; an IPv6 host is bracketed in addresses.
struct ServerAddress {
  std::string connectHost;  // for connecting: no brackets
  int64_t port = 0;
  std::string base;  // "http://host:port"
};
ServerAddress serverAddress(const config::Config& cfg);

// The web console address: base, the normalised console path, then "/".
std::string webConsoleAddress(const config::Config& cfg);

}  // namespace velmo::launcher
