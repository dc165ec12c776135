// The server as root (as CI runs it), asked by a client that dropped to `nobody` and by one of
// its own user: the stranger gets 403 on every kind of request, the owner is served.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/peer_admission.h"
#include "http/server.h"
#include "support/other_user.h"
#include "support/raw_http.h"

namespace velmo::http {
namespace {

struct Served {
  std::unique_ptr<Server> server;
  std::mutex mu;  // guards warnings and handled
  std::vector<std::string> warnings;
  int handled = 0;

  Served() {
    ServerOptions options;
    options.refusal_log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      warnings.push_back(line);
    };
    server = std::make_unique<Server>(
        "127.0.0.1", 0,
        [this](const Request& req, Response& res) {
          std::lock_guard lock(mu);
          ++handled;
          res.set_content("served " + req.method, "text/plain");
        },
        options);
    server->Start(nullptr);
  }
};

// The status line and body of each reply read on one connection, "403 Forbidden: ...".
std::string Exchange(int port, const std::vector<std::string>& requests) {
  testing::RawConnection connection(port);
  if (!connection.connected()) return "no connection";
  std::string out;
  for (const auto& request : requests) {
    std::optional<testing::RawReply> reply;
    if (connection.Send(request)) reply = connection.ReadReply();
    if (!reply) return out + "closed;";
    out += std::to_string(reply->status) + " " + reply->body + ";";
  }
  return out;
}

const std::string kGet = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kPost =
    "POST /ui/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
const std::string kExpect =
    "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";

TEST(PeerOwnerTest, AnotherUsersClientIsRefusedOnEveryRequestKind) {
  if (!testing::OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Served served;
  const int port = served.server->Port();
  const std::string refused = std::string("403 ") + kForeignPeerText + ";";
  for (const auto& request : {kGet, kPost, kExpect}) {
    auto text = testing::RunAsNobody([&] { return Exchange(port, {request}); });
    ASSERT_TRUE(text) << request;
    EXPECT_EQ(*text, refused) << request;
  }
  // The refusal ends the connection: a second request on it gets nothing.
  auto kept = testing::RunAsNobody([&] { return Exchange(port, {kGet, kGet}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, refused + "closed;");

  std::lock_guard lock(served.mu);
  EXPECT_EQ(served.handled, 0);
  // Four refused connections from one uid within the minute: one warning, naming it.
  ASSERT_EQ(served.warnings.size(), 1u);
  EXPECT_NE(served.warnings[0].find("uid " + std::to_string(*testing::NobodyUid())),
            std::string::npos)
      << served.warnings[0];
}

TEST(PeerOwnerTest, TheServersOwnUserIsServedOnAKeptAliveConnection) {
  Served served;
  EXPECT_EQ(Exchange(served.server->Port(), {kGet, kPost, kGet}),
            "200 served GET;200 served POST;200 served GET;");
  std::lock_guard lock(served.mu);
  EXPECT_EQ(served.handled, 3);
  EXPECT_TRUE(served.warnings.empty());
}

}  // namespace
}  // namespace velmo::http
