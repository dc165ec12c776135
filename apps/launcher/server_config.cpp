/*
 * Gives the launcher its view of the environment and of the server's configuration, and builds
 * from it the addresses to connect to. The functions that read the environment take one shared
 * mutex for the read alone, so a caller must not already hold it. Empty or zero settings are
 * filled with defaults before the address functions use them.
 */
#include "server_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "config/env.h"
#include "launcher_log.h"

namespace velmo::launcher {

std::mutex& environmentLock() {
  static std::mutex mu;
  return mu;
}

std::string launcherSetting(const char* name) {
  std::lock_guard lock(environmentLock());
  return config::getenv(name, "");
}

std::chrono::milliseconds launcherDuration(const char* name, std::chrono::milliseconds def) {
  std::chrono::nanoseconds value;
  {
    std::lock_guard lock(environmentLock());
    value = config::getenvDuration(name, def);
  }
  // Zero and negative durations count as unset.
  if (value <= std::chrono::nanoseconds::zero()) return def;
  // The cast cuts off fractions, so 500 microseconds would become 0; the floor keeps the result at
  // 1 ms or more.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(value),
                  std::chrono::milliseconds(1));
}

config::Config loadServerConfig() {
  base::Result<config::Config> loaded;
  {
    std::lock_guard lock(environmentLock());
    loaded = config::Load("");
  }
  if (!loaded) {
    logf("Failed to load config for launcher: {}", loaded.error().what());
    // A configuration that fails to load is logged and replaced, so callers get a usable one
    // either way.
    config::Config defaults{};
    defaults.ServerHost = "127.0.0.1";
    defaults.ServerPort = 3235;
    defaults.ServerPath = "/mcp";
    defaults.WebUIPath = "/ui";
    return defaults;
  }
  config::Config cfg = *loaded;
  if (cfg.ServerHost.empty()) cfg.ServerHost = "127.0.0.1";
  if (cfg.ServerPort == 0) cfg.ServerPort = 3235;
  if (cfg.ServerPath.empty()) cfg.ServerPath = "/mcp";
  if (cfg.WebUIPath.empty()) cfg.WebUIPath = "/ui";
  return cfg;
}

std::string normalizeWebUIPath(const std::string& path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return "/ui";
  if (p.front() != '/') return "/" + p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // "/ui//" ends as "/ui" and "/" as an empty text, which gives a single slash once
  // webConsoleAddress appends its own.
  return p;
}

std::string normalizeMcpPath(const std::string& path) {
  std::string p(base::TrimSpace(path));
  if (p.empty()) return "/mcp";
  if (p.front() == '/') return p;
  return "/" + p;
}

ServerAddress serverAddress(const config::Config& cfg) {
  std::string host = cfg.ServerHost;
  // "[::1]" loses its brackets for connectHost, which takes the bare address; base gets them back
  // below, since a URL needs them to tell the address from the port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The wildcard addresses mean "listen everywhere" and are no destination, so the loopback
  // address of the same family stands in.
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  const bool ipv6 = host.find(':') != std::string::npos;
  ServerAddress a;
  a.connectHost = host;
  a.port = cfg.ServerPort;
  a.base = fmt::format("http://{}:{}", ipv6 ? "[" + host + "]" : host, cfg.ServerPort);
  return a;
}

std::string webConsoleAddress(const config::Config& cfg) {
  return serverAddress(cfg).base + normalizeWebUIPath(cfg.WebUIPath) + "/";
}

}  // namespace velmo::launcher
