/*
 * Checks which listen hosts count as loopback, which Host and Origin values such a listener
 * accepts, and how LoopbackGuard puts these rules together. Three tests feed tables of good and
 * bad strings straight to the predicates. The last one sends whole requests through a guarded
 * handler by way of Through, which hands back both the status and whether the inner handler ran.
 */
#include "http/host_guard.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

TEST(HostGuardTest, LoopbackListenerHosts) {
  for (std::string host : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (std::string host : {"0.0.0.0", "", "::", "192.168.1.5", "127.0.0", "127.0.0.256", "127.0.0.1.5",
                           "localhost.example.com", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(HostGuardTest, HostHeaders) {
  for (std::string host : {"localhost", "localhost:3235", "LocalHost:80", "127.0.0.1", "127.0.0.1:3235",
                           "[::1]", "[::1]:3235"}) {
    EXPECT_TRUE(IsAllowedHostHeader(host)) << host;
  }
  for (std::string host : {"evil.com", "evil.com:3235", "localhost.evil.com", "127.0.0.1.evil.com",
                           "127.0.0.2", "::1", "[::1", "localhost:", "localhost:abc", "localhost:3235:1",
                           "[::2]:80", "", "0.0.0.0:3235"}) {
    EXPECT_FALSE(IsAllowedHostHeader(host)) << host;
  }
}

TEST(HostGuardTest, OriginHeaders) {
  for (std::string origin : {"http://localhost:5173", "http://127.0.0.1", "https://[::1]:8443",
                             "HTTP://LOCALHOST:3000", "http://localhost/"}) {
    EXPECT_TRUE(IsAllowedOrigin(origin)) << origin;
  }
  for (std::string origin : {"null", "http://evil.com", "http://localhost.evil.com:3000",
                             "http://localhost@evil.com", "http://evil.com/http://localhost",
                             "file://localhost", "localhost", "http://", ""}) {
    EXPECT_FALSE(IsAllowedOrigin(origin)) << origin;
  }
}

// A request through a guard: the status it gets and whether the inner handler ran.
std::pair<int, bool> Through(std::string_view listen_host, bool disabled, const Headers& headers) {
  bool reached = false;
  Handler guarded = LoopbackGuard([&](const Request&, Response&) { reached = true; }, listen_host, disabled);
  Request req;
  req.headers = headers;
  Response res;
  // The inner handler sets no status, so this 200 survives unless the guard writes its own.
  res.status = 200;
  guarded(req, res);
  return {res.status, reached};
}

TEST(HostGuardTest, GuardRefusesForeignHostsOnlyOnLoopbackListeners) {
  struct Case {
    std::string listen_host;
    bool disabled;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", false, {{"Host", "127.0.0.1:3235"}}, 200},
      {"127.0.0.1", false, {{"Host", "localhost:3235"}, {"Origin", "http://localhost:3235"}}, 200},
      {"127.0.0.1", false, {}, 200},
      {"127.0.0.1", false, {{"Host", "evil.com:3235"}}, 403},
      {"127.0.0.1", false, {{"Host", "localhost:3235"}, {"Origin", "http://evil.com"}}, 403},
      {"localhost", false, {{"Host", "attacker.example"}}, 403},
      {"::1", false, {{"Host", "[::1]:3235"}, {"Origin", "null"}}, 403},
      {"127.0.0.1", true, {{"Host", "evil.com"}}, 200},   // protection turned off
      {"0.0.0.0", false, {{"Host", "evil.com"}}, 200},    // not a loopback listener
      {"192.168.1.5", false, {{"Host", "my-laptop.lan"}}, 200},
  };
  for (const auto& c : cases) {
    auto [status, reached] = Through(c.listen_host, c.disabled, c.headers);
    EXPECT_EQ(status, c.status) << c.listen_host << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
    EXPECT_EQ(reached, c.status == 200) << c.listen_host;
  }
}

}  // namespace
}  // namespace velmo::http
