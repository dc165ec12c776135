/*
 * Tests the rule that a request which may change something must not come from another site's page.
 * The table puts method and header combinations to IsSameOriginRequest, and the second test checks
 * that SameOriginGuard applies that answer before the handler and adds headers against framing to
 * the page it lets through.
 */
#include "http/same_origin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace velmo::http {
namespace {

TEST(SameOriginTest, RefusesChangesFromOtherOrigins) {
  struct Case {
    const char* method;
    std::map<std::string, std::string> headers;
    bool allowed;
  } cases[] = {
      {"GET", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, true},
      {"POST", {}, true},  // curl and scripts send neither header
      {"POST", {{"Host", "127.0.0.1:3235"}, {"Origin", "http://127.0.0.1:3235"}}, true},
      {"POST", {{"Host", "localhost"}, {"Origin", "http://LOCALHOST:80"}}, true},
      {"POST", {{"Sec-Fetch-Site", "same-origin"}}, true},
      {"POST", {{"Sec-Fetch-Site", "none"}}, true},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, false},
      {"POST", {{"Sec-Fetch-Site", "same-site"}}, false},
      {"POST", {{"Host", "127.0.0.1:3235"}, {"Origin", "http://evil.example"}}, false},
      {"POST", {{"Host", "127.0.0.1:3235"}, {"Origin", "http://localhost:3235"}}, false},
      {"POST", {{"Host", "127.0.0.1:3235"}, {"Origin", "http://127.0.0.1:9999"}}, false},
      {"POST", {{"Host", "127.0.0.1:3235"}, {"Origin", "https://127.0.0.1:3235"}}, false},
      {"POST", {{"Host", "127.0.0.1:3235"}, {"Origin", "null"}}, false},
      {"POST", {{"Origin", "http://127.0.0.1:3235"}}, false},  // nothing to compare with
      {"DELETE", {{"Host", "[::1]:3235"}, {"Origin", "http://[::1]:3235"}}, true},
      {"PUT", {{"Host", "[::1]:3235"}, {"Origin", "http://[::1]:3236"}}, false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    for (const auto& [name, value] : c.headers) req.headers.emplace(name, value);
    EXPECT_EQ(IsSameOriginRequest(req), c.allowed)
        << c.method << " " << ::testing::PrintToString(c.headers);
  }
}

TEST(SameOriginTest, GuardRefusesBeforeTheHandlerAndFramesNothing) {
  bool ran = false;
  Handler guarded = SameOriginGuard([&](const Request&, Response& res) {
    ran = true;
    res.status = 200;
  });
  Request post;
  post.method = "POST";
  post.headers.emplace("Sec-Fetch-Site", "cross-site");
  Response refused;
  guarded(post, refused);
  EXPECT_EQ(refused.status, 403);
  // The flag is shared by both requests, so this must be checked before the GET below sets it.
  EXPECT_FALSE(ran);

  Request get;
  get.method = "GET";
  Response page;
  guarded(get, page);
  EXPECT_TRUE(ran);
  EXPECT_EQ(page.get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
}

}  // namespace
}  // namespace velmo::http
