// Request bodies: refused above the limit before they are read, read whole below it, and handed
// unread to the handler of a streamed path with its own limit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "http/body_stream.h"
#include "http/server.h"
#include "support/raw_http.h"

namespace velmo::http {
namespace {

using testing::RawConnection;

constexpr size_t kLimit = 1000;
constexpr size_t kUploadLimit = 10000;

// One part of a multipart/form-data body holding `content`, and the head field that names its
// boundary.
constexpr const char* kMultipartType = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
std::string Multipart(const std::string& content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" +
         content + "\r\n--XyZ--\r\n";
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// Replies "<how> <bytes>": "buffered" with the size of req.body, "streamed" with the bytes the
// handler read from its stream. Counts the handler's runs and what its stream said.
struct BodyServer {
  BodyServer() {
    ServerOptions options;
    options.max_body_bytes = kLimit;
    options.streamed_paths["/upload"] = kUploadLimit;
    server = std::make_unique<Server>(
        "127.0.0.1", 0,
        [this](const Request& req, Response& res) {
          ++runs;
          BodyStream* stream = StreamedBody(req);
          if (stream == nullptr) {
            res.set_content("buffered " + std::to_string(req.body.size()), "text/plain");
            return;
          }
          if (req.has_param("skip")) {
            res.set_content("skipped", "text/plain");
            return;
          }
          // Counted as the parts arrive; answered once the body has ended.
          auto read = std::make_shared<size_t>(0);
          stream->ReadMultipartThen(
              [this](const MultipartFormData& part) {
                std::lock_guard lock(mu);
                parts.push_back(part.name + "=" + part.filename);
                return true;
              },
              [read](const char*, size_t n) {
                *read += n;
                return true;
              },
              [this, stream, read, buffered = req.body.size()](bool ok, Response& r) {
                if (stream->TooLarge()) saw_too_large = true;
                r.set_content((ok ? "streamed " : "failed ") + std::to_string(*read) + " " +
                                  std::to_string(buffered),
                              "text/plain");
              });
        },
        options);
    server->Start(nullptr);
  }

  std::unique_ptr<Server> server;
  std::atomic<int> runs{0};
  std::atomic<bool> saw_too_large{false};
  std::mutex mu;  // guards parts
  std::vector<std::string> parts;
};

struct RefusalCase {
  const char* name;
  std::string head;  // up to and with the blank line
  std::string body;  // what is sent after it
};

TEST(BodyLimitTest, BodiesAboveTheLimitAreRefusedBeforeTheyAreReadAndTheConnectionCloses) {
  const std::vector<RefusalCase> cases = {
      // Nothing of the gigabyte is sent: the answer must come without it.
      {"announced, not sent", "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
       ""},
      {"asks to continue first",
       "POST /mcp HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n", ""},
      {"chunked, passes the limit while read",
       "POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       Chunk(std::string(600, 'a')) + Chunk(std::string(600, 'b'))},
      {"one byte over", "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       std::string(1001, 'c')},
      {"GET announcing a large body", "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
       ""},
      {"streamed path, announced above its own limit",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10001\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyServer s;
    RawConnection conn(s.server->Port());
    ASSERT_TRUE(conn.Send(c.head + c.body));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_NE(reply->body.find("exceeds"), std::string::npos) << reply->body;
    EXPECT_EQ(s.runs.load(), 0);
    // The rest of the body is never read as a next request.
    EXPECT_TRUE(conn.ClosedByPeer());
  }
}

TEST(BodyLimitTest, BodiesWithinTheLimitReachTheHandlerWholeAndKeepTheConnection) {
  BodyServer s;
  RawConnection conn(s.server->Port());
  ASSERT_TRUE(conn.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                        std::string(1000, 'a')));
  auto exact = conn.ReadReply();
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body, "buffered 1000");

  ASSERT_TRUE(conn.Send("POST /mcp HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        Chunk(std::string(400, 'b')) + Chunk(std::string(500, 'c')) + "0\r\n\r\n"));
  auto chunked = conn.ReadReply();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "buffered 900");

  ASSERT_TRUE(conn.Send("DELETE /mcp HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto empty = conn.ReadReply();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "buffered 0");
  EXPECT_EQ(s.runs.load(), 3);
}

TEST(BodyLimitTest, StreamedPathTakesItsBodyAsAStreamUnderItsOwnLimit) {
  BodyServer s;
  {
    // Five times the general limit, under the path's own: read by the handler, not the server.
    RawConnection conn(s.server->Port());
    const std::string body = Multipart(std::string(5000, 'a'));
    ASSERT_TRUE(conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + std::string(kMultipartType) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "streamed 5000 0");
    // Read to its end: the connection serves the next request.
    ASSERT_TRUE(conn.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = conn.ReadReply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "buffered 0");
  }
  {
    // Chunks passing the path's limit: the handler's stream stops, the reply becomes 413.
    RawConnection conn(s.server->Port());
    const std::string body = Multipart(std::string(12000, 'a'));
    ASSERT_TRUE(conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\n" + std::string(kMultipartType) +
                          "Transfer-Encoding: chunked\r\n\r\n" + Chunk(body.substr(0, 6000)) +
                          Chunk(body.substr(6000))));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(s.saw_too_large.load());
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  {
    // A body the handler does not read is not taken for a next request.
    RawConnection conn(s.server->Port());
    ASSERT_TRUE(conn.Send("POST /upload?skip=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" +
                          std::string("GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n   ")));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "skipped");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
}

TEST(BodyLimitTest, StreamedPathReadsMultipartParts) {
  BodyServer s;
  httplib::Client client("127.0.0.1", s.server->Port());
  httplib::MultipartFormDataItems items = {{"file", std::string(3000, 'x'), "a.txt", "text/plain"},
                                           {"file", std::string(2000, 'y'), "b.md", "text/plain"},
                                           {"source", "docs", "", ""}};
  auto res = client.Post("/upload", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "streamed 5004 0");
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.parts, (std::vector<std::string>{"file=a.txt", "file=b.md", "source="}));
}

}  // namespace
}  // namespace velmo::http
