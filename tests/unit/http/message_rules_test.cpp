// HTTP/1.1 message rules the server keeps by the letter: Host required in HTTP/1.1, an
// absolute-form target served as its path under its own authority, 405 with Allow, an empty
// line before a request line skipped, a chunked body with bare LF line ends refused at once,
// and heads, bodies and streamed uploads that run out of time answered 408 before the close; a
// stop does not wait for an upload still arriving. The time-outs are shortened so that the
// table runs in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/body_stream.h"
#include "http/router.h"
#include "http/server.h"
#include "support/raw_http.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;

// Reads the raw reply until every text in `want` is in it or the connection ends.
std::string ReceiveAll(RawConnection& conn, const std::vector<std::string>& want) {
  std::string got;
  char buf[4096];
  auto complete = [&] {
    for (const auto& text : want) {
      if (got.find(text) == std::string::npos) return false;
    }
    return true;
  };
  while (!complete()) {
    const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class MessageRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Handle("/page", {"GET"}, [](const Request&, Response& res) {
      res.set_content("page", "text/plain");
    }));
    ASSERT_TRUE(router_.Handle("/echo", [](const Request& req, Response& res) {
      res.set_content(req.method + " " + req.target + " host=" + req.get_header_value("Host") +
                          " body=" + req.body,
                      "text/plain");
    }));
    // An upload handler that reads its body later, holding no thread meanwhile.
    ASSERT_TRUE(router_.Handle("/upload", [](const Request& req, Response&) {
      auto parts = std::make_shared<int>(0);
      StreamedBody(req)->ReadMultipartThen(
          [parts](const MultipartFormData&) { return ++*parts, true; },
          [](const char*, size_t) { return true; },
          [parts](bool read, Response& res) {
            res.set_content(read ? "parts " + std::to_string(*parts) : "broken", "text/plain");
          });
    }));
    ServerOptions options;
    options.read_header_timeout = 1s;
    options.read_timeout = 3s;
    options.streamed_paths["/upload"] = 1 << 20;
    options.streamed_grace = 1s;
    options.streamed_min_rate = 1 << 20;
    server_ = std::make_unique<Server>("127.0.0.1", 0, router_.AsHandler(), options);
    server_->Start(nullptr);
  }

  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(MessageRulesTest, RequestsByTheLetter) {
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.md\"\r\n\r\naaa\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.md\"\r\n\r\nbbb\r\n"
      "--b--\r\n";
  const std::string upload_head =
      "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: " +
      std::to_string(multipart.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string trickle;  // sent after the request a byte at a time, 300 ms apart
    int status;
    std::vector<std::string> texts;  // in the reply
    bool closes;                     // the connection ends after the reply
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n", "", 400, {}, true},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", "", 200, {"GET /echo host= "}, false},
      {"absolute form: its path, its authority as the host",
       "POST http://evil.example/echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
       "\r\nhi",
       "",
       200,
       {"POST /echo?x=1 host=evil.example body=hi"},
       false},
      {"absolute form without a path",
       "GET http://127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       404,
       {},
       false},
      {"HEAD on a GET page",
       "HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       405,
       {"Allow: GET\r\n"},
       false},
      {"POST on a GET page",
       "POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "",
       405,
       {"Allow: GET\r\n", "Method not allowed"},
       false},
      {"an empty line before the request line",
       "\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       200,
       {"GET /echo host=x"},
       false},
      {"empty lines with bare LF before the request line",
       "\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       "",
       200,
       {"GET /echo host=x"},
       false},
      {"chunk size line ending in a bare LF",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
       "",
       400,
       {},
       true},
      {"bare LF after a chunk's data",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\n",
       "",
       400,
       {},
       true},
      {"chunked body by the letter",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel\nl\r\n0\r\n"
       "\r\n",
       "",
       200,
       {"body=hel\nl"},
       false},
      {"a head that runs out of time",
       "GET /echo HTTP/1.1\r\nHost: x\r\n",
       "",
       408,
       {"Request Timeout"},
       true},
      {"a body that runs out of time",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "",
       408,
       {"Request Timeout"},
       true},
      // Each wait is short, the whole is not: the last bytes come after the bound has passed.
      {"a streamed upload below its minimum rate",
       upload_head + multipart.substr(0, multipart.size() - 5),
       multipart.substr(multipart.size() - 5),
       408,
       {"Request Timeout"},
       true},
      {"a streamed upload in time", upload_head + multipart, "", 200, {"parts 2"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->Port());
    conn.Send(c.request);  // a refusal may come before all of it is taken
    for (const char byte : c.trickle) {
      std::this_thread::sleep_for(300ms);
      if (!conn.Send(std::string(1, byte))) break;
    }
    std::vector<std::string> want = c.texts;
    want.insert(want.begin(), "\r\n\r\n");
    const std::string reply = ReceiveAll(conn, want);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    for (const auto& text : c.texts) EXPECT_NE(reply.find(text), std::string::npos) << reply;
    if (c.closes) EXPECT_TRUE(conn.ClosedByPeer()) << reply;
  }
}

TEST_F(MessageRulesTest, AStopEndsUploadsStillArriving) {
  RawConnection conn(server_->Port());
  ASSERT_TRUE(
      conn.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                "boundary=b\r\nContent-Length: 100000\r\n\r\n--b\r\n"));
  std::this_thread::sleep_for(300ms);  // the upload waits for the rest of its body
  const auto stopped =
      server_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 2s));
  EXPECT_TRUE(stopped) << stopped.error().what();
  EXPECT_TRUE(conn.ClosedByPeer());
}

}  // namespace
}  // namespace velmo::http
