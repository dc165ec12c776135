/*
 * Runs parseCommandLine on tables of argument lists and checks what it hands back: the transport
 * text, the optional exit code and the text written to the stream passed in. One test covers input
 * after which the process goes on, the other input that ends it with a code and the usage text.
 * The program name is a separate argument, so the lists begin with the first real argument.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmo::app {
namespace {

// Compared as a whole, so the tab before the description and the final newline count too.
const std::string kUsage =
    "Usage of velmo:\n"
    "  -transport string\n"
    "    \thttp|stdio|both (default from MCP_SERVER_TRANSPORT or http)\n";

TEST(CommandLineTest, AcceptsEveryWayOfWritingTheFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string transport;
  } cases[] = {
      {{}, ""},
      {{"--transport", "stdio"}, "stdio"},
      {{"-transport", "both"}, "both"},
      {{"--transport=http"}, "http"},
      {{"-transport= BOTH "}, " BOTH "},  // the value is taken as written; the choice trims it
      {{"--transport="}, ""},
      {{"--transport", "stdio", "--transport", "http"}, "http"},  // the last one wins
      // Parsing stops at the first argument that is not a flag, or after "--".
      {{"serve", "--transport", "stdio"}, ""},
      {{"--transport", "both", "extra", "--bogus"}, "both"},
      {{"--", "--bogus"}, ""},
      {{"-", "--bogus"}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto cl = parseCommandLine("velmo", c.args, err);
    EXPECT_EQ(cl.transport, c.transport) << ::testing::PrintToString(c.args);
    // An unset code means carry on; help gives a set code of 0, which is a different outcome.
    EXPECT_FALSE(cl.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(CommandLineTest, HelpAndBadFlagsEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;  // empty: the usage alone
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help", "--bogus"}, 0, ""},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-x=1"}, 2, "flag provided but not defined: -x"},
      {{"--transport", "http", "-v"}, 2, "flag provided but not defined: -v"},
      {{"--transport"}, 2, "flag needs an argument: -transport"},
      {{"---transport=http"}, 2, "bad flag syntax: ---transport=http"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto cl = parseCommandLine("velmo", c.args, err);
    // ASSERT, because the next check dereferences the optional.
    ASSERT_TRUE(cl.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(*cl.exit_code, c.code) << ::testing::PrintToString(c.args);
    // For {"--bogus"} this is the message naming -bogus with one dash, a line end, then the usage.
    std::string expected = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
    EXPECT_EQ(err.str(), expected);
  }
}

}  // namespace
}  // namespace velmo::app
