// The real server refuses request bodies above the MCP limit before reading them, and goes on
// serving.
#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

TEST(BodyLimitTest, OversizedBodiesAreRefusedUnreadAndTheServerGoesOn) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();

  const std::string mcp_head =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n";
  {
    // A gigabyte announced and none of it sent: the answer cannot have waited for it.
    RawConnection conn(inst.http_port);
    ASSERT_TRUE(conn.Send(mcp_head + "Content-Length: 1073741824\r\n\r\n{\"jsonrpc\":"));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  {
    // Chunks without an announced length stop being read at the limit (4 MiB).
    RawConnection conn(inst.http_port);
    ASSERT_TRUE(conn.Send(mcp_head + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
    for (int i = 0; i < 5 && conn.Send(chunk); ++i) {
    }
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  EXPECT_EQ(
      HttpRequest(inst.http_port, "POST", "/mcp", kInitialize,
                  {"Content-Type: application/json", "Accept: application/json, text/event-stream"})
          .status,
      200);
  EXPECT_NE(inst.ServerLog().find("HTTP request body too large; refused"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
