/*
 * Tests the HTTP transport end to end, with its handler mounted at /mcp on a real server and an
 * HTTP client in front. POST carries one message and brings its reply back as an event stream, GET
 * holds a long-lived stream, and DELETE ends a session; the id header issued by initialize ties
 * them together. Start has to run first in a test, because it applies the options and learns the
 * port that the request helpers use. Expiry, caps and shutdown are observed through status codes,
 * the session count and the counters of SampleServer.
 */
#include "mcp/streamable_http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "http/reply.h"
#include "http/server.h"
#include "sample_server.h"
#include "support/raw_http.h"

namespace velmo::mcp {
namespace {

using json = nlohmann::json;
using testing::InitializeRequest;
using testing::kInitializedNotification;
using testing::Request;
using testing::SampleServer;
using testing::ToolCall;

// POST demands both types; a header that names just one of them is answered with 406.
const httplib::Headers kAccept = {{"Accept", "application/json, text/event-stream"}};

// The transport behind a real HTTP server on a free loopback port.
class HttpTest : public ::testing::Test {
 public:
  void Start(StreamableHttp::Options options = {}) {
    transport = std::make_unique<StreamableHttp>(sample.server, options);
    auto handler = transport->Handler();
    // The server's own body limit stays out of the way: the transport's is under test.
    http::ServerOptions server_options;
    // This is 64 MiB, well above the 10 MiB body sent in MalformedBodiesAreRefusedWithoutHarm, so
    // the 413 expected there has to come from the transport's 4 MiB limit.
    server_options.max_body_bytes = 64 << 20;
    // Port 0 lets the system choose a free port, which is why the real number is read back only
    // after the server has started.
    server = std::make_unique<http::Server>(
        "127.0.0.1", 0,
        [handler](const http::Request& req, http::Response& res) {
          if (req.path != "/mcp") return http::NotFound(res);
          handler(req, res);
        },
        server_options);
    server->Start(nullptr);
    port = server->Port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override {
    // The transport goes first: its shutdown ends the open event streams, which would otherwise
    // still occupy requests while the HTTP server stops. Both pointers are null if a test never
    // got through Start.
    if (transport) transport->Shutdown();
    if (server) (void)server->Shutdown(base::Context::Background());
  }

  httplib::Client Client() {
    httplib::Client cli("127.0.0.1", port);
    // A reply that stays silent for 10 seconds fails the request and leaves an empty Result, so a
    // hang shows up as a failed test.
    cli.set_read_timeout(10, 0);
    return cli;
  }
  httplib::Result Post(const std::string& body, httplib::Headers headers = kAccept,
                       const std::string& content_type = "application/json") {
    // Each post has a client of its own, so posts can overlap on several threads, and what links
    // them to a session is the header and not the connection.
    return Client().Post("/mcp", headers, body, content_type.c_str());
  }
  httplib::Headers WithSession(const std::string& id, httplib::Headers headers = kAccept) {
    headers.emplace("Mcp-Session-Id", id);
    return headers;
  }
  // A new initialized session's id.
  std::string Open() {
    auto res = Post(InitializeRequest());
    EXPECT_TRUE(res && res->status == 200);
    // After a failed request the id is empty, and the expectation above has already recorded the
    // failure.
    return res ? res->get_header_value("Mcp-Session-Id") : "";
  }
  // The one JSON-RPC message an event-stream reply holds.
  static json Event(const httplib::Result& res) {
    EXPECT_TRUE(res);
    if (!res) return json();
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    const std::string prefix = "event: message\ndata: ";
    EXPECT_TRUE(res->body.starts_with(prefix)) << res->body;
    EXPECT_TRUE(res->body.ends_with("\n\n")) << res->body;
    // The final line breaks are whitespace to the JSON parser, so only the prefix is cut off. A
    // second event in the body would make the parse fail, which enforces the single message.
    return json::parse(res->body.substr(prefix.size()));
  }
  // Refusals of the HTTP request itself carry a plain JSON body without event framing, so Event
  // cannot read them.
  static json ErrorBody(const httplib::Result& res) { return json::parse(res->body)["error"]; }

  // Members are destroyed in reverse order: the HTTP server first, then the transport its handler
  // uses, and last the sample server that the transport refers to.
  SampleServer sample;
  std::unique_ptr<StreamableHttp> transport;
  std::unique_ptr<http::Server> server;
  int port = 0;
};

TEST_F(HttpTest, InitializeIssuesASessionAndRequestsAreAnsweredAsEventStreams) {
  Start();
  auto init = Post(InitializeRequest(1, "2025-03-26"));
  json reply = Event(init);
  EXPECT_EQ(reply["result"]["protocolVersion"], "2025-03-26");
  std::string id = init->get_header_value("Mcp-Session-Id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, Open());  // every initialize opens its own session

  auto note = Post(kInitializedNotification, WithSession(id));
  EXPECT_EQ(note->status, 202);
  EXPECT_TRUE(note->body.empty());
  // A client's response expects no answer, so like a notification it gets 202 and no stream.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":1,"result":{}})", WithSession(id))->status, 202);

  json call = Event(Post(ToolCall(7, "echo", {{"text", "x"}}), WithSession(id)));
  EXPECT_EQ(call["id"], 7);
  EXPECT_EQ(call["result"]["content"][0]["text"], "x");
  // The HTTP request is in order here and only the arguments are wrong, so the error travels as an
  // event like a normal reply.
  json refused = Event(Post(ToolCall(8, "echo", json::object()), WithSession(id)));
  EXPECT_EQ(refused["error"]["code"], kInvalidParams);
  // One session is held in id; the other was opened by the comparison of ids above.
  EXPECT_EQ(transport->session_count(), 2u);
}

TEST_F(HttpTest, FailedInitializeOpensNoSession) {
  Start();
  auto res = Post(Request(1, "initialize", {{"capabilities", json::object()}}));
  EXPECT_EQ(Event(res)["error"]["code"], kInvalidParams);
  EXPECT_FALSE(res->has_header("Mcp-Session-Id"));
  // An attempt that fails leaves no session behind, so it takes no room under the session cap.
  EXPECT_EQ(transport->session_count(), 0u);
}

TEST_F(HttpTest, SessionAndVersionHeaders) {
  Start();
  std::string id = Open();
  struct Case {
    std::string name;
    httplib::Headers headers;
    int status;
  };
  // The unknown id has the same 32 characters as an issued one, so it is refused for being unknown
  // and not for its length. A missing id is 400, an unknown one 404.
  const Case cases[] = {
      {"no session", kAccept, 400},
      {"unknown session", WithSession("0123456789abcdef0123456789abcdef"), 404},
      {"unsupported version",
       WithSession(id, {{"Accept", "application/json, text/event-stream"},
                        {"MCP-Protocol-Version", "1999-01-01"}}),
       400},
      {"older supported version",
       WithSession(id, {{"Accept", "application/json, text/event-stream"},
                        {"mcp-protocol-version", "2024-11-05"}}),
       200},
      {"session", WithSession(id), 200},
  };
  for (const auto& c : cases) {
    auto res = Post(Request(2, "ping"), c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status != 200) EXPECT_TRUE(ErrorBody(res).contains("code")) << c.name;
  }
}

TEST_F(HttpTest, AcceptAndContentTypeAreChecked) {
  Start();
  std::string id = Open();
  struct Case {
    std::string accept;
    std::string content_type;
    int status;
  };
  const Case cases[] = {
      {"", "application/json", 406},
      {"application/json", "application/json", 406},
      {"text/event-stream", "application/json", 406},
      {"text/html, application/xml", "application/json", 406},
      {"*/*", "application/json", 200},
      {"application/json;q=0.9 , TEXT/EVENT-STREAM", "application/json; charset=utf-8", 200},
      {"application/json, text/event-stream", "text/plain", 415},
      {"application/json, text/event-stream", "application/x-www-form-urlencoded", 415},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = {{"Mcp-Session-Id", id}, {"Accept", c.accept}};
    auto res = Post(Request(3, "ping"), headers, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.accept << " / " << c.content_type;
  }
}

TEST_F(HttpTest, MalformedBodiesAreRefusedWithoutHarm) {
  Start({.max_body_bytes = 4 << 20});
  std::string id = Open();
  struct Case {
    std::string name;
    std::string body;
    int status;
    int code;
  };
  // The garbage row passes its length of 7 explicitly because its first byte is zero: built from
  // the bare literal, the string would be empty and merely repeat the first row.
  const Case cases[] = {
      {"empty", "", 400, kParseError},
      {"truncated", R"({"jsonrpc":"2.0","id":1,"method":"pi)", 400, kParseError},
      {"binary garbage", std::string("\x00\xde\xad\xbe\xef\x7f{", 7), 400, kParseError},
      {"batch", "[" + Request(1, "ping") + "]", 400, kInvalidRequest},
      {"wrong id type", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", 400, kInvalidRequest},
      {"ten megabytes",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")" + std::string(10 << 20, 'z') +
           R"("}})",
       413, -32000},
  };
  for (const auto& c : cases) {
    auto res = Post(c.body, WithSession(id));
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(ErrorBody(res)["code"], c.code) << c.name;
  }
  // Huge ids are echoed as written, and the session is still fine.
  json reply = Event(Post(
      R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})", WithSession(id)));
  EXPECT_EQ(reply["result"], json::object());
  // The id does not fit in 64 bits, so a parsed reply would hold it as a rounded floating-point
  // number. The exact digits can be compared only in the raw body.
  auto raw = Post(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
                  WithSession(id));
  EXPECT_NE(raw->body.find(R"("id":123456789012345678901234567890)"), std::string::npos);
}

TEST_F(HttpTest, DeleteEndsTheSessionAndOtherMethodsAreRefused) {
  Start();
  std::string id = Open();
  auto cli = Client();
  // Without an id DELETE gives 400, with a live one 200, and with the same id again 404, since the
  // session is gone by then.
  EXPECT_EQ(cli.Delete("/mcp", {})->status, 400);
  EXPECT_EQ(cli.Delete("/mcp", WithSession(id))->status, 200);
  EXPECT_EQ(Post(Request(2, "ping"), WithSession(id))->status, 404);
  EXPECT_EQ(cli.Delete("/mcp", WithSession(id))->status, 404);
  EXPECT_EQ(transport->session_count(), 0u);

  // The session is valid, so the 405 is due to the method alone. PATCH below names no session and
  // still gets 405 instead of 400, so the method is judged before the session.
  auto put = cli.Put("/mcp", WithSession(Open()), "{}", "application/json");
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->get_header_value("Allow"), "GET, POST, DELETE");
  EXPECT_EQ(cli.Patch("/mcp", "{}", "application/json")->status, 405);
}

TEST_F(HttpTest, EndingTheSessionCancelsItsCalls) {
  Start();
  std::string id = Open();
  auto call = std::async(std::launch::async, [&] {
    return Post(ToolCall(5, "wait", json::object()), WithSession(id));
  });
  // The handler has to be running before the session is deleted, or the cancelled count could stay
  // at 0.
  sample.AwaitWaiting(1);
  // Calls run concurrently: the session still answers while one is blocked.
  EXPECT_EQ(Event(Post(Request(6, "ping"), WithSession(id)))["id"], 6);
  EXPECT_EQ(Client().Delete("/mcp", WithSession(id))->status, 200);
  auto res = call.get();
  ASSERT_TRUE(res);
  // The waiting POST can still turn into a 404, so no status line was sent while its call was
  // blocked.
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(sample.cancelled.load(), 1);
}

TEST_F(HttpTest, IdleSessionsExpire) {
  Start({.session_timeout = std::chrono::milliseconds(50)});
  std::string stale = Open();
  for (int i = 0; i < 3; ++i) Open();
  // Three times the time-out, so all four sessions opened so far have expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Post(Request(2, "ping"), WithSession(stale))->status, 404);
  std::string fresh = Open();  // making a session sweeps out the expired ones
  // Of the five sessions made, the first four were swept and only the fresh one is left.
  EXPECT_EQ(transport->session_count(), 1u);
  EXPECT_EQ(Post(Request(3, "ping"), WithSession(fresh))->status, 200);
}

TEST_F(HttpTest, BusySessionDoesNotExpireUnderALongCall) {
  // The time-out leaves room for the ping after the call even on a loaded machine; the pause
  // before the sweep is well past it, so only the running call can keep the session.
  Start({.session_timeout = std::chrono::milliseconds(500)});
  std::string id = Open();
  auto call = std::async(std::launch::async, [&] {
    return Post(ToolCall(5, "wait", {{"tag", "long"}}), WithSession(id));
  });
  sample.AwaitWaiting(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  Open();  // sweeps
  sample.released = true;
  EXPECT_EQ(Event(call.get())["result"]["content"][0]["text"], "released long");
  // The session was opened more than 1200 ms ago, over twice its time-out, so the idle time has to
  // count from the end of the call and not from its start.
  EXPECT_EQ(Post(Request(6, "ping"), WithSession(id))->status, 200);
}

TEST_F(HttpTest, SessionCapEndsTheLeastRecentlyUsedIdleSession) {
  Start({.max_sessions = 3});
  auto ping = [&](const std::string& id) {
    return Post(Request(9, "ping"), WithSession(id))->status;
  };
  std::string a = Open(), b = Open(), c = Open();
  EXPECT_EQ(ping(a), 200);  // b is now the least recently used
  // From the oldest use to the newest, the order was a, b, c and became b, c, a with the ping.
  // With a cap of 3, opening d ends b and leaves c, a, d.
  std::string d = Open();
  EXPECT_EQ(transport->session_count(), 3u);
  EXPECT_EQ(ping(b), 404);
  for (const auto& id : {a, c, d}) EXPECT_EQ(ping(id), 200);

  // A session with a call in progress is passed over, however long ago it began.
  auto call = std::async(std::launch::async, [&] {
    return Post(ToolCall(5, "wait", {{"tag", "kept"}}), WithSession(a));
  });
  sample.AwaitWaiting(1);
  // The pings left the order a, c, d, and a is now busy. Two more sessions under the cap of 3
  // therefore push out c and then d, leaving a, e, f.
  std::string e = Open(), f = Open();
  EXPECT_EQ(ping(c), 404);
  EXPECT_EQ(ping(d), 404);
  sample.released = true;
  EXPECT_EQ(Event(call.get())["result"]["content"][0]["text"], "released kept");
  for (const auto& id : {a, e, f}) EXPECT_EQ(ping(id), 200);
  EXPECT_EQ(transport->session_count(), 3u);
}

// Reads a GET event stream on its own thread until it ends.
struct StreamReader {
  // The task captures this and the test fixture by reference, so the reader must stay where it was
  // built and the fixture must outlive it.
  StreamReader(HttpTest& test, const std::string& id) {
    result = std::async(std::launch::async, [&test, id, this] {
      auto cli = test.Client();
      return cli.Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}},
                     [this](const char* data, size_t n) {
                       std::lock_guard lock(mu);
                       body.append(data, n);
                       // True keeps the transfer going; the stream then lasts until the server
                       // ends it or the client's read times out.
                       return true;
                     });
    });
  }
  bool Saw(std::string_view text) {
    // Looks up to 1000 times at 10 ms intervals, about 10 seconds in all. The lock is released
    // before each sleep so that the receiving thread can append.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (body.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::mutex mu;
  std::string body;
  // Declared last and so destroyed first: a future from std::async waits for its task in the
  // destructor, while mu and body, which the task uses, still exist.
  std::future<httplib::Result> result;
};

TEST_F(HttpTest, EventStreamStaysOpenUntilTheSessionEnds) {
  Start({.max_event_streams = 1, .keepalive = std::chrono::milliseconds(20)});
  std::string id = Open();
  StreamReader stream(*this, id);
  // Seeing a keep-alive proves that the server holds this stream, so the refusals below do not
  // race with its opening.
  ASSERT_TRUE(stream.Saw(": keep-alive\n\n"));

  auto cli = Client();
  // The cap of one stream is used up as well, but a session that already has its own stream is
  // told 409 and not 503.
  EXPECT_EQ(cli.Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}})->status,
            409);
  // The stream cap: another session is told to come back later, not that there are no streams.
  auto capped = cli.Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", Open()}});
  EXPECT_EQ(capped->status, 503);
  EXPECT_NE(capped->body.find("too many streams"), std::string::npos) << capped->body;
  EXPECT_EQ(capped->get_header_value("Retry-After"), "5");
  // This session also has a stream open, yet the Accept header is judged first. GET needs
  // text/event-stream, and application/json alone is not enough.
  EXPECT_EQ(cli.Get("/mcp", {{"Accept", "application/json"}, {"Mcp-Session-Id", id}})->status, 406);
  EXPECT_EQ(cli.Get("/mcp", {{"Accept", "text/event-stream"}})->status, 400);

  EXPECT_EQ(cli.Delete("/mcp", WithSession(id))->status, 200);
  ASSERT_EQ(stream.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto res = stream.result.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
}

TEST_F(HttpTest, ShutdownEndsStreamsAndRefusesNewWork) {
  // With no keep-alive due for 30 seconds, a shutdown noticed only at the next one would miss the
  // 10 second wait below.
  Start({.keepalive = std::chrono::seconds(30)});
  std::string id = Open();
  StreamReader stream(*this, id);
  // Nothing arrives on the stream this early that could be waited for, so a pause gives the GET
  // time to reach the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  transport->Shutdown();
  ASSERT_EQ(stream.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Post(InitializeRequest())->status, 503);
  EXPECT_EQ(transport->session_count(), 0u);
}

// The first step of a stop: open streams end and no new one opens, while the session and its
// calls go on.
TEST_F(HttpTest, EndStreamsEndsOnlyTheStreams) {
  Start({.keepalive = std::chrono::seconds(30)});
  std::string id = Open();
  ASSERT_EQ(
      Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", WithSession(id))->status,
      202);
  StreamReader stream(*this, id);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  transport->EndStreams();
  ASSERT_EQ(stream.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stream.result.get()->status, 200);

  auto again = Client().Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}});
  ASSERT_TRUE(again);
  // The earlier stream has ended, so this is not the 409 of a session that already has one: the
  // transport opens no more streams at all.
  EXPECT_EQ(again->status, 503);
  auto call = Post(ToolCall(7, "echo", {{"text", "still here"}}), WithSession(id));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->status, 200);
  EXPECT_NE(call->body.find("still here"), std::string::npos);
  EXPECT_EQ(transport->session_count(), 1u);
}

TEST_F(HttpTest, ClientThatLeavesFreesItsStream) {
  Start({.max_event_streams = 1, .keepalive = std::chrono::milliseconds(10)});
  std::string id = Open();
  {
    auto cli = Client();
    int chunks = 0;
    // The receiver returns true for the first chunk, as 1 < 2, and false for the second, which
    // makes the client break off the transfer.
    cli.Get("/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}},
            [&](const char*, size_t) { return ++chunks < 2; });  // hang up after the first ping
  }
  // Once the server notices, the session may open its stream again (409 until then).
  bool reopened = false;
  for (int i = 0; i < 500 && !reopened; ++i) {
    auto cli = Client();
    int status = 0;
    // The first callback stores the status before any body arrives; the second sets reopened if it
    // was 200 and returns false to end the trial at once. An opened stream is noticed only with
    // its first chunk, so the 10 ms keep-alive is needed here. After a 409 the loop tries again,
    // up to 500 times.
    cli.Get(
        "/mcp", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", id}},
        [&](const httplib::Response& res) { return status = res.status, true; },
        [&](const char*, size_t) { return reopened = status == 200, false; });
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reopened);
}

// A client whose stream drops reconnects at once with the same session: the server has seen the
// connection close and let the stream go, without waiting for a ping to fail (none is due for
// 30 s here), so the new GET gets its stream instead of 409.
TEST_F(HttpTest, ADroppedStreamCanBeOpenedAgainAtOnce) {
  Start({.max_event_streams = 1, .keepalive = std::chrono::seconds(30)});
  const std::string id = Open();
  const std::string get =
      "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
      "Mcp-Session-Id: " +
      id + "\r\n\r\n";
  // The status of the stream's reply, read as soon as its head arrives.
  auto open_stream = [&](velmo::testing::RawConnection& conn) {
    if (!conn.Send(get)) return 0;
    std::string head;
    char c;
    // Reading single bytes stops exactly at the blank line after the headers, so the loop never
    // waits for stream data that may be 30 seconds away.
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn.fd(), &c, 1, 0) == 1) {
      head += c;
    }
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9. A
    // failed send or a head cut short gives 0, which matches no expected status.
    return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
  };
  // There is no pause between rounds. If a dropped stream were still counted, the next round would
  // get 409 instead of 200.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto conn = std::make_unique<velmo::testing::RawConnection>(port);
    ASSERT_EQ(open_stream(*conn), 200);
    conn.reset();  // dropped
  }
  // While a stream is held, a second one is still refused.
  velmo::testing::RawConnection held(port);
  ASSERT_EQ(open_stream(held), 200);
  velmo::testing::RawConnection second(port);
  EXPECT_EQ(open_stream(second), 409);
}

}  // namespace
}  // namespace velmo::mcp
