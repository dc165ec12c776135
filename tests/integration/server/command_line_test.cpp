// The command line as a user meets it: help, a mistyped flag, a transport that does not exist.
#include <gtest/gtest.h>

#include "velmo_process.h"

namespace velmo::testing {
namespace {

TEST(CommandLineTest, HelpBadFlagsAndBadTransports) {
  Installation inst(false);
  inst.WriteEnv({});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string stderr_has;
    bool usage;
  } cases[] = {
      {{"-h"}, 0, "", true},
      {{"--help"}, 0, "", true},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose\n", true},
      {{"--transport"}, 2, "flag needs an argument: -transport\n", true},
      {{"--transport", "x"}, 1, "invalid transport: x (expected http, stdio, or both)\n", false},
      {{"-transport=SSE"}, 1, "invalid transport: sse (expected http, stdio, or both)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    VelmoProcess velmo(inst, c.args);
    auto code = velmo.Wait(30s);
    ASSERT_TRUE(code);
    ASSERT_TRUE(velmo.OutputClosed(10s));
    EXPECT_EQ(*code, c.code) << velmo.Stderr();
    auto err = velmo.Stderr();
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
    EXPECT_EQ(err.find("-transport string\n    \thttp|stdio|both (default from "
                       "MCP_SERVER_TRANSPORT or http)\n") != std::string::npos,
              c.usage)
        << err;
    EXPECT_EQ(velmo.Stdout(), "");
  }
  EXPECT_FALSE(fs::exists(inst.lock()));  // nothing got as far as the lock
}

}  // namespace
}  // namespace velmo::testing
