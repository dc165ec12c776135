/*
 * Checks how a `NAME=value` entry is masked before it is logged: the name alone decides, in upper
 * or lower case.
 */
#include "secret_mask.h"

#include <gtest/gtest.h>

namespace velmo::launcher {
namespace {

// All that follows the first '=' is hidden, so `x=y` leaves no tail. With no value or no '=' the
// entry stays unchanged.
TEST(MaskSecretEntry, HidesValuesOfSecretNamesOnly) {
  struct Case {
    std::string entry;
    std::string logged;
  } cases[] = {
      {"MCP_AUTH_TOKEN=abc123", "MCP_AUTH_TOKEN=****"},
      {"DATA_KEY=0123abcd", "DATA_KEY=****"},
      {"PYTHON_api_key=x=y", "PYTHON_api_key=****"},
      {"DATA_DB_PASSWORD=hunter2", "DATA_DB_PASSWORD=****"},
      {"MCP_CLIENT_SECRET=s", "MCP_CLIENT_SECRET=****"},
      {"MCP_SERVER_PORT=3235", "MCP_SERVER_PORT=3235"},
      {"PYTHON_GRPC_HOST=token.example", "PYTHON_GRPC_HOST=token.example"},  // the name counts
      {"DATA_KEY=", "DATA_KEY="},
      {"DATA_KEY", "DATA_KEY"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSecretEntry(c.entry), c.logged) << c.entry;
}

}  // namespace
}  // namespace velmo::launcher
