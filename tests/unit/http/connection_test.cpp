// What the server does on a connection besides calling its handler: head limits, framing it
// refuses, the cap on open connections, a request cancelled when its client leaves, replies sent
// before the handler returns, ranges and HEAD.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/multipart.h"
#include "http/server.h"
#include "support/raw_http.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

struct Running {
  explicit Running(Handler handler, ServerOptions options = {}) {
    server = std::make_unique<Server>("127.0.0.1", 0, std::move(handler), options);
    server->Start(nullptr);
  }
  std::unique_ptr<Server> server;
};

// Appends the connection's raw bytes to `got` until `text` is among them; false if the
// connection ends or times out first.
bool ReceiveUntil(RawConnection& conn, std::string& got, std::string_view text) {
  char buf[4096];
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(ConnectionTest, OversizedHeadsAreRefusedAndClosed) {
  std::atomic<int> runs{0};
  Running s([&](const Request&, Response& res) {
    ++runs;
    res.set_content("ok", "text/plain");
  });
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"request line", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n", 414},
      {"headers", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
       431},
      {"many headers",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 2000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
             return h;
           }() +
           "\r\n",
       431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.server->Port());
    conn.Send(c.head);
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  // Just under the limit is served.
  RawConnection conn(s.server->Port());
  ASSERT_TRUE(conn.Send("GET /" + std::string(15000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(runs.load(), 1);
}

// Heads whose framing a server and a proxy in front of it could read differently: each gets 400
// and the connection ends, also as the next request on a kept-alive connection. Their sound
// neighbours are served.
TEST(ConnectionTest, AmbiguousFramingIsRefusedAndClosed) {
  std::atomic<int> runs{0};
  Running s([&](const Request& req, Response& res) {
    ++runs;
    res.set_content("got " + req.body, "text/plain");
  });
  auto chunk_with_extension = [](size_t extension) {
    return "5;x=" + std::string(extension, 'e') + "\r\nhello\r\n0\r\n\r\n";
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // of a 200
  } cases[] = {
      {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, ""},
      {"coding other than chunked, with a length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400, ""},
      {"coding other than chunked, alone", post + "Transfer-Encoding: gzip\r\n\r\nhello", 400, ""},
      {"chunked not the last coding",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       400, ""},
      {"folded header line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400, ""},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\nHost: x\r\n\r\n", 400, ""},
      {"blank before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400, ""},
      {"chunk extension of 100 KB",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk_with_extension(100000), 400, ""},
      {"chunk extension past the bound",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk_with_extension(4200), 400, ""},
      {"chunk line longer than anything buffered",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk_with_extension(300000), 400, ""},
      // Sound neighbours.
      {"chunk extension within the bound",
       post + "Transfer-Encoding: chunked\r\n\r\n" + chunk_with_extension(3000), 200, "got hello"},
      {"chunked as the last coding",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "got hello"},
      {"HTTP/1.0 with a length", "POST / HTTP/1.0\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       200, "got hello"},
      {"a value with inner blanks", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one  two\t\r\n\r\n", 200,
       "got "},
  };
  for (const auto& c : cases) {
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", after a request" : ""));
      runs = 0;
      RawConnection conn(s.server->Port());
      if (kept) {
        ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto first = conn.ReadReply();
        ASSERT_TRUE(first);
        ASSERT_EQ(first->status, 200);
      }
      conn.Send(c.request);  // a refusal may come before all of it is taken
      auto reply = conn.ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(runs.load(), kept ? 2 : 1);
      } else {
        EXPECT_EQ(runs.load(), kept ? 1 : 0) << "the handler never sees it";
        EXPECT_TRUE(conn.ClosedByPeer());
      }
    }
  }
}

TEST(ConnectionTest, ConnectionsBeyondTheCapGet503) {
  ServerOptions options;
  options.max_connections = 2;
  Running s([](const Request&, Response& res) { res.set_content("ok", "text/plain"); }, options);
  auto a = std::make_unique<RawConnection>(s.server->Port());
  RawConnection b(s.server->Port());
  // Both are open once each has been answered.
  for (auto* c : {a.get(), &b}) {
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(c->ReadReply()->status, 200);
  }
  RawConnection third(s.server->Port());
  third.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = third.ReadReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  // A slot freed is a slot to use.
  a.reset();
  std::optional<testing::RawReply> later;
  for (int i = 0; i < 200 && !(later && later->status == 200); ++i) {
    RawConnection next(s.server->Port());
    next.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    later = next.ReadReply();
    if (!later || later->status != 200) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST(ConnectionTest, AClientThatLeavesCancelsItsRequest) {
  std::promise<bool> cancelled;
  std::promise<void> entered;
  Running s([&](const Request& req, Response& res) {
    entered.set_value();
    // Waits as a backend call would, for its answer or its caller's end.
    cancelled.set_value(req.ctx->WaitFor(30s));
    res.set_content("late", "text/plain");
  });
  {
    RawConnection conn(s.server->Port());
    ASSERT_TRUE(conn.Send("POST /search HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
    entered.get_future().wait();
  }  // the browser goes away
  EXPECT_TRUE(cancelled.get_future().get());
}

TEST(ConnectionTest, AFinishedRequestOnAKeptConnectionIsNotCancelled) {
  std::atomic<int> cancelled{0};
  Running s([&](const Request& req, Response& res) {
    std::this_thread::sleep_for(20ms);  // the next request arrives while this one runs
    if (req.ctx->Done()) ++cancelled;
    res.set_content(req.path, "text/plain");
  });
  RawConnection conn(s.server->Port());
  // Two pipelined requests: the second's bytes are no sign of a client gone.
  ASSERT_TRUE(conn.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.ReadReply()->body, "/a");
  EXPECT_EQ(conn.ReadReply()->body, "/b");
  EXPECT_EQ(cancelled.load(), 0);
}

TEST(ConnectionTest, AKeptConnectionServesRequestsInTurnThenClosesWhenIdle) {
  ServerOptions options;
  options.idle_timeout = 1s;
  Running s([](const Request& req, Response& res) { res.set_content(req.path, "text/plain"); },
            options);
  RawConnection conn(s.server->Port());
  for (const char* path : {"/a", "/b", "/c"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(conn.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = conn.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, path);
  }
  // Then nothing comes: the server ends the connection at its idle time-out, not the client's.
  const auto quiet = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn.ReadReply());
  EXPECT_LT(std::chrono::steady_clock::now() - quiet, 5s);
}

// A client that sends its next request as soon as it has a reply has it read by the thread that
// served the last one: whatever shape that request has, or however it arrives, it gets the
// answer it would get on a fresh connection.
TEST(ConnectionTest, ANextRequestSentAtOnceIsServedWhateverItsShape) {
  ServerOptions options;
  options.max_body_bytes = 64;
  Running s(
      [](const Request& req, Response& res) {
        res.set_content(req.method + " " + req.path + " " + req.body, "text/plain");
      },
      options);
  struct Reply {
    int status;
    std::string body;  // checked for a 200 only
  };
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent a moment apart
    std::vector<Reply> replies;
    bool closes = false;
  } cases[] = {
      {"a body",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
       {{200, "POST /a hello"}}},
      {"a body still arriving",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe", "llo"},
       {{200, "POST /a hello"}}},
      {"a head still arriving", {"GET /a HT", "TP/1.1\r\nHost: x\r\n\r\n"}, {{200, "GET /a "}}},
      {"two at once",
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: "
        "1\r\n\r\nz"},
       {{200, "GET /a "}, {200, "POST /b z"}}},
      {"a chunked body",
       {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       {{200, "POST /a hello"}}},
      {"a body over the limit",
       {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x')},
       {{413, ""}},
       true},
      {"not HTTP", {"HELLO\r\n\r\n"}, {{400, ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.server->Port());
    ASSERT_TRUE(conn.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(conn.ReadReply()->body, "GET /first ");
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);  // past the moment the server waits
      ASSERT_TRUE(conn.Send(c.pieces[i]));
    }
    for (const auto& want : c.replies) {
      auto reply = conn.ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, want.status);
      if (want.status == 200) EXPECT_EQ(reply->body, want.body);
    }
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByPeer());
    } else {
      ASSERT_TRUE(conn.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(conn.ReadReply()->body, "GET /after ");
    }
  }
}

// A reply larger than the socket takes, to a request read by the worker that served the last
// one: the rest waits for the client through the strand, and reaches it whole.
TEST(ConnectionTest, ALargeReplyToANextRequestReachesASlowReader) {
  const std::string big(8 << 20, 'x');
  Running s([&](const Request& req, Response& res) {
    res.set_content(req.path == "/big" ? big : req.path, "text/plain");
  });
  RawConnection conn(s.server->Port());
  ASSERT_TRUE(conn.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(conn.ReadReply()->body, "/small");
  ASSERT_TRUE(conn.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the server fills the socket and has to wait
  auto reply = conn.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body.size(), big.size());
  ASSERT_TRUE(conn.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(conn.ReadReply()->body, "/after");
}

TEST(ConnectionTest, FlushSendsTheReplyBeforeTheHandlerReturns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Running s([&](const Request&, Response& res) {
    res.set_content("notice", "text/html");
    res.Flush();
    released.wait();
    res.body = " and more";
  });
  RawConnection conn(s.server->Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The head and the first part come while the handler still waits.
  std::string got;
  ASSERT_TRUE(ReceiveUntil(conn, got, "notice")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  release.set_value();
  ASSERT_TRUE(ReceiveUntil(conn, got, "0\r\n\r\n")) << got;
  EXPECT_NE(got.find(" and more"), std::string::npos);
}

// The same cuts and HEAD for a body in memory and for one sent from a file.
TEST(ConnectionTest, RangesAndHead) {
  const auto path = std::filesystem::path(::testing::TempDir()) /
                    ("ranges-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << "0123456789";
  Running s([&](const Request& req, Response& res) {
    if (req.path == "/file") {
      auto file = FileBody::Open(path.string());
      ASSERT_TRUE(file);
      res.set_file_content(*file, "text/plain");
    } else {
      res.set_content("0123456789", "text/plain");
    }
  });
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},   {"bytes=20-", 416, "", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
  };
  for (const char* target : {"/memory", "/file"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.range);
      RawConnection conn(s.server->Port());
      ASSERT_TRUE(conn.Send(std::string("GET ") + target +
                            " HTTP/1.1\r\nHost: x\r\nRange: " + c.range + "\r\n\r\n"));
      auto reply = conn.ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.body);
      EXPECT_EQ(reply->headers["content-range"], c.content_range);
    }
    // HEAD: the length of the body, none of its bytes; the connection goes on.
    SCOPED_TRACE(target);
    RawConnection conn(s.server->Port());
    ASSERT_TRUE(conn.Send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\nGET " +
                          target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(ReceiveUntil(conn, got, "0123456789")) << got;
    EXPECT_EQ(got.find("0123456789"), got.rfind("0123456789"));  // once, for the GET
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos);
  }
  std::filesystem::remove(path);
}

// The multipart parser, fed the same body in pieces of every size.
TEST(MultipartParserTest, SameResultForAnySplit) {
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline one\r\n--XyQ near miss\r\n-\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\ndocs\r\n--XyZ--\r\nepilogue";
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    std::string seen;
    MultipartParser parser(
        "XyZ",
        [&](const MultipartFormData& part) {
          seen += "[" + part.name + "|" + part.filename + "|" + part.content_type + "]";
          return true;
        },
        [&](const char* data, size_t n) {
          seen.append(data, n);
          return true;
        });
    for (size_t at = 0; at < body.size(); at += piece) {
      ASSERT_TRUE(parser.Feed(body.data() + at, std::min(piece, body.size() - at))) << piece;
    }
    ASSERT_TRUE(parser.Finished()) << piece;
    EXPECT_EQ(seen, "[file|a;b.txt|text/plain]line one\r\n--XyQ near miss\r\n-[source||]docs")
        << piece;
  }
}

TEST(MultipartParserTest, MalformedBodiesFail) {
  auto parse = [](const std::string& body) {
    MultipartParser parser(
        "b", [](const MultipartFormData&) { return true; },
        [](const char*, size_t) { return true; });
    return parser.Feed(body.data(), body.size()) && parser.Finished();
  };
  EXPECT_FALSE(parse("--b\r\nX-Other: 1\r\n\r\nno disposition\r\n--b--"));
  EXPECT_FALSE(parse("--bjunk"));
  EXPECT_FALSE(parse("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nnever closed"));
  EXPECT_FALSE(parse("--b\r\n" + std::string(MultipartParser::kMaxPartHeaderBytes + 10, 'h')));
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q;r\""), "q;r");
  EXPECT_EQ(MultipartBoundary("multipart/form-data"), "");
}

}  // namespace
}  // namespace velmo::http
