// Header names match whatever their case; only ASCII letters fold.
#include <gtest/gtest.h>

#include "http/handler.h"

namespace velmo::http {
namespace {

TEST(HeadersTest, NamesMatchWhateverTheirCase) {
  Request req;
  req.headers.emplace("content-TYPE", "application/json");
  req.headers.emplace("Mcp-Session-Id", "abc");
  req.headers.emplace("X-\xC3\xA4", "umlaut");
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Content-Type", "application/json"},
      {"CONTENT-type", "application/json"},
      {"mcp-session-id", "abc"},
      {"MCP-SESSION-ID", "abc"},
      {"x-\xC3\xA4", "umlaut"},
      {"X-\xC3\x84", ""},  // a non-ASCII letter in another case is another name
      {"Content-Typ", ""},
      {"Content-Types", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(req.get_header_value(c.name), c.value) << c.name;
  }
  Response res;
  res.set_header("cache-control", "no-store");
  res.set_header("Cache-Control", "no-cache");
  EXPECT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.get_header_value("CACHE-CONTROL"), "no-cache");
}

}  // namespace
}  // namespace velmo::http
