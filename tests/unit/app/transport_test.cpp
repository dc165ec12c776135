/*
 * Checks how chooseTransport turns a flag, a configured value, an environment value and a
 * piped-input bit into a transport name or an error. Accepted inputs run through one table,
 * refused words have their own test, and the last test maps each name to the protocols it serves.
 */
#include "transport.h"

#include <gtest/gtest.h>

namespace velmo::app {
namespace {

TEST(TransportChoiceTest, FlagThenSettingThenHTTPWithTheAutoSwitch) {
  // With an empty flag the name comes from configured. In the piped rows env decides the switch:
  // "http" keeps http, while two spaces count as unset and give stdio.
  struct Case {
    std::string flag, configured, env;
    bool piped;
    std::string transport;
    bool switched;
  } cases[] = {
      {"", "", "", false, "http", false},
      {"", "http", "", false, "http", false},
      {" BOTH ", "http", "", false, "both", false},
      {"Stdio", "both", "both", false, "stdio", false},
      {"", " Both ", "both", true, "both", false},
      // Piped input switches only the plain default: no flag and no MCP_SERVER_TRANSPORT.
      {"", "", "", true, "stdio", true},
      {"", "http", "", true, "stdio", true},
      {"", "http", "http", true, "http", false},
      {"", "http", "  ", true, "stdio", true},
      {"http", "http", "", true, "http", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flag='" + c.flag + "' configured='" + c.configured + "' env='" + c.env +
                 "' piped=" + std::to_string(c.piped));
    auto choice = chooseTransport(c.flag, c.configured, c.env, c.piped);
    // Stops the test at the first refused row, because the checks below dereference choice.
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(choice->transport, c.transport);
    EXPECT_EQ(choice->auto_switched, c.switched);
  }
}

TEST(TransportChoiceTest, RefusesOtherWords) {
  // The input is trimmed and lowercased before it is reported, so " SSE " appears as "sse".
  auto bad = chooseTransport(" SSE ", "http", "", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid transport: sse (expected http, stdio, or both)");

  // Piped input does not rescue a bad setting by switching to stdio.
  bad = chooseTransport("", "websocket", "websocket", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid transport: websocket (expected http, stdio, or both)");
}

TEST(TransportChoiceTest, WhatEachTransportServes) {
  EXPECT_TRUE((TransportChoice{"http"}.servesHTTP()));
  EXPECT_FALSE((TransportChoice{"http"}.servesStdio()));
  EXPECT_FALSE((TransportChoice{"stdio"}.servesHTTP()));
  EXPECT_TRUE((TransportChoice{"stdio"}.servesStdio()));
  EXPECT_TRUE((TransportChoice{"both"}.servesHTTP()));
  EXPECT_TRUE((TransportChoice{"both"}.servesStdio()));
}

}  // namespace
}  // namespace velmo::app
