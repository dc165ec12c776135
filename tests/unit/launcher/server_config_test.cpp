/*
 * Checks how configured text becomes the addresses the launcher uses: paths are trimmed and given
 * a leading slash, wildcard hosts turn into loopback ones, and both are joined into the console's
 * address. The address tests build a new Config for each case, so no field carries over. The last
 * test finds the installation folder from the program's path.
 */
#include "server_config.h"

#include <gtest/gtest.h>

#include "launcher_run.h"

namespace velmo::launcher {
namespace {

// A path that starts with a slash loses its trailing ones, so "/" becomes empty. One without only
// gains the leading slash and keeps its end: "ui/" gives "/ui/".
TEST(NormalizeWebUIPath, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/ui", "/ui"}, {"/ui/", "/ui"}, {"/ui//", "/ui"},
      {"/", ""},      {"ui/", "/ui/"}, {"ui", "/ui"},
      {"", "/ui"},    {"  \t", "/ui"}, {" /console ", "/console"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeWebUIPath(c.in), c.out) << '"' << c.in << '"';
}

// Unlike the console's path, this one keeps a trailing slash: "/mcp/" stays as it is.
TEST(NormalizeMcpPath, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"mcp", "/mcp"}, {"/mcp/", "/mcp/"}, {"", "/mcp"}, {" /x ", "/x"}, {"a/b", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(normalizeMcpPath(c.in), c.out) << '"' << c.in << '"';
}

// An IPv6 host is bare for connecting but bracketed in the URL, where its colons would otherwise
// run into the port's.
TEST(ServerAddress, WildcardHostsAreReachedOnLoopback) {
  struct Case {
    const char* host;
    const char* connect;
    const char* base;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "http://127.0.0.1:3235"},
      {"localhost", "localhost", "http://localhost:3235"},
      {"0.0.0.0", "127.0.0.1", "http://127.0.0.1:3235"},
      {"::", "::1", "http://[::1]:3235"},
      {"[::]", "::1", "http://[::1]:3235"},
      {"::1", "::1", "http://[::1]:3235"},
      {"[::1]", "::1", "http://[::1]:3235"},
      {"fe80::2", "fe80::2", "http://[fe80::2]:3235"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ServerHost = c.host;
    cfg.ServerPort = 3235;
    auto a = serverAddress(cfg);
    EXPECT_EQ(a.connectHost, c.connect) << c.host;
    EXPECT_EQ(a.base, c.base) << c.host;
  }
}

// One slash is added after the normalised path: "/" is empty by then and ends in a single slash,
// while "ui/" still has its own and ends in two.
TEST(WebConsoleAddress, JoinsBaseNormalisedPathAndSlash) {
  struct Case {
    const char* path;
    const char* address;
  };
  const Case cases[] = {
      {"/ui", "http://127.0.0.1:9/ui/"}, {"/ui/", "http://127.0.0.1:9/ui/"},
      {"/", "http://127.0.0.1:9/"},      {"ui/", "http://127.0.0.1:9/ui//"},
      {" ", "http://127.0.0.1:9/ui/"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.ServerHost = "0.0.0.0";  // linked on loopback
    cfg.ServerPort = 9;
    cfg.WebUIPath = c.path;
    EXPECT_EQ(webConsoleAddress(cfg), c.address) << '"' << c.path << '"';
  }
}

// Only a folder named exactly `bin` is stepped over; `binaries` is kept.
TEST(BaseFolder, IsTheProgramsFolderOrTheOneAboveBin) {
  EXPECT_EQ(baseFolderOf("/opt/velmo/bin/velmo-launcher"), "/opt/velmo");
  EXPECT_EQ(baseFolderOf("/opt/velmo/velmo-launcher"), "/opt/velmo");
  EXPECT_EQ(baseFolderOf("/home/u/binaries/velmo-launcher"), "/home/u/binaries");
}

}  // namespace
}  // namespace velmo::launcher
