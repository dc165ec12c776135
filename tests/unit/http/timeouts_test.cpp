// The server's time-outs bound whole requests, not each wait: a head that trickles in is cut at
// the header time-out from the request's start, a body that trickles in at the read time-out,
// each answered 408 before the close, while a streamed upload only has to keep coming (within
// its minimum rate). The time-outs are shortened so that the
// tests run in seconds; the times at which the server cut are printed as measured figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "http/body_stream.h"
#include "http/server.h"
#include "support/raw_http.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;

struct TimedServer {
  TimedServer() {
    ServerOptions options;
    options.read_header_timeout = 2s;
    options.read_timeout = 2s;
    options.streamed_paths["/upload"] = 1 << 20;
    server = std::make_unique<Server>(
        "127.0.0.1", 0,
        [this](const Request& req, Response& res) {
          ++runs;
          BodyStream* stream = StreamedBody(req);
          if (stream == nullptr) return res.set_content("got " + req.body, "text/plain");
          // An upload: its content, answered once the body has ended.
          auto got = std::make_shared<std::string>();
          stream->ReadMultipartThen(
              [](const MultipartFormData&) { return true; },
              [got](const char* data, size_t n) {
                got->append(data, n);
                return true;
              },
              [got](bool, Response& r) { r.set_content("got " + *got, "text/plain"); });
        },
        options);
    server->Start(nullptr);
  }
  std::atomic<int> runs{0};
  std::unique_ptr<Server> server;
};

// Sends the bytes one at a time, `gap` apart; false once the server has stopped taking them.
bool Trickle(RawConnection& conn, const std::string& bytes, std::chrono::milliseconds gap) {
  for (const char c : bytes) {
    if (!conn.Send(std::string(1, c))) return false;
    std::this_thread::sleep_for(gap);
  }
  return true;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TimeoutsTest, ATrickledHeadIsCutAtTheHeaderTimeoutFromTheRequestsStart) {
  TimedServer s;
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";  // 27 bytes
  struct Case {
    const char* name;
    bool after_a_request;  // the second request of a kept-alive connection
    std::chrono::milliseconds before_first_byte;
    std::chrono::milliseconds gap;  // the whole head takes 26 gaps after its first byte
  } cases[] = {
      // Each part alone is within the time-out, the whole is not.
      {"first byte late, the rest quick", false, 1500ms, 60ms},
      {"slow throughout", true, 0ms, 120ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.runs = 0;
    RawConnection conn(s.server->Port());
    if (c.after_a_request) {
      ASSERT_TRUE(conn.Send(head));
      auto first = conn.ReadReply();
      ASSERT_TRUE(first);
      ASSERT_EQ(first->status, 200);
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(c.before_first_byte);
    Trickle(conn, head, c.gap);
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply) << "closed without a word";
    EXPECT_EQ(reply->status, 408) << "the head was served";
    EXPECT_TRUE(conn.ClosedByPeer());
    EXPECT_EQ(s.runs.load(), c.after_a_request ? 1 : 0);
    std::printf("[ figures ] %s: head time-out 2 s, the client saw the end after %.2f s\n", c.name,
                SecondsSince(start));
  }
  // The same head sent in time is served.
  RawConnection conn(s.server->Port());
  ASSERT_TRUE(Trickle(conn, head, 20ms));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(TimeoutsTest, ATrickledBodyIsCutAtTheReadTimeoutButAStreamedUploadMayKeepComing) {
  TimedServer s;
  const std::string body(16, 'b');  // one byte every 200 ms: each wait short, the whole 3.2 s
  auto head = [&](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  {
    RawConnection conn(s.server->Port());
    const auto start = Clock::now();
    ASSERT_TRUE(conn.Send(head("/form")));
    Trickle(conn, body, 200ms);
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply) << "closed without a word";
    EXPECT_EQ(reply->status, 408) << reply->body;
    EXPECT_TRUE(conn.ClosedByPeer());
    EXPECT_EQ(s.runs.load(), 0);
    std::printf(
        "[ figures ] trickled body: read time-out 2 s, the client saw the end after %.2f s\n",
        SecondsSince(start));
  }
  {
    // The upload's content trickles in the same way, inside its multipart framing.
    const std::string open =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
    const std::string close = "\r\n--XyZ--\r\n";
    RawConnection conn(s.server->Port());
    ASSERT_TRUE(
        conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                  std::to_string(open.size() + body.size() + close.size()) + "\r\n\r\n" + open));
    ASSERT_TRUE(Trickle(conn, body, 200ms));
    ASSERT_TRUE(conn.Send(close));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "got " + body);
  }
}

}  // namespace
}  // namespace velmo::http
