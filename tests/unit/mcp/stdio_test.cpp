#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "sample_server.h"

namespace velmo::mcp {
namespace {

using json = nlohmann::json;
using testing::InitializeRequest;
using testing::kInitializedNotification;
using testing::Request;
using testing::SampleServer;
using testing::ToolCall;

// RunStdio on two pipes, driven line by line from the test.
class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    ctx = base::Context::WithCancel(base::Context::Background());
    done = std::async(std::launch::async,
                      [this] { return RunStdio(sample.server, ctx, in_[0], out_[1], limits); });
  }
  void TearDown() override {
    CloseInput();
    if (done.valid()) done.wait();
    for (int fd : {in_[0], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_[1], text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  void WriteLine(const std::string& line) { Write(line + "\n"); }
  void CloseInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }

  // The next line of output; empty when none comes within a generous guard time.
  std::string ReadLine() {
    while (true) {
      size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      pollfd pfd{out_[0], POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  json ReadReply() {
    std::string line = ReadLine();
    EXPECT_FALSE(line.empty()) << "no reply";
    return line.empty() ? json() : json::parse(line);
  }
  void Initialize() {
    WriteLine(InitializeRequest());
    ASSERT_EQ(ReadReply()["id"], 1);
    WriteLine(kInitializedNotification);
  }
  // After EOF the session ends; whatever was written after the last reply must be nothing.
  void ExpectCleanEnd() {
    CloseInput();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto status = done.get();
    EXPECT_TRUE(status.has_value()) << status.error().message;
    ::close(out_[1]);
    out_[1] = -1;
    EXPECT_EQ(ReadLine(), "");
    EXPECT_TRUE(pending_.empty()) << pending_;
  }

  SampleServer sample;
  StdioLimits limits;
  base::Context::Ptr ctx;
  std::future<base::Status> done;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string pending_;
};

TEST_F(StdioTest, ServesALineProtocolAndEndsAtEndOfInput) {
  Initialize();
  WriteLine(Request(2, "tools/list"));
  EXPECT_EQ(ReadReply()["result"]["tools"].size(), 3u);
  // CRLF line ends and blank lines are tolerated.
  Write(ToolCall(3, "echo", {{"text", "hi"}}) + "\r\n\n\n");
  EXPECT_EQ(ReadReply()["result"]["content"][0]["text"], "hi");
  ExpectCleanEnd();
}

TEST_F(StdioTest, MessageSplitAcrossWritesAndSeveralInOneWrite) {
  Initialize();
  std::string ping = Request(2, "ping");
  Write(ping.substr(0, 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Write(ping.substr(10) + "\n" + Request(3, "ping") + "\n");
  EXPECT_EQ(ReadReply()["id"], 2);
  EXPECT_EQ(ReadReply()["id"], 3);
  // A last message without its line end still counts at end of input.
  Write(Request(4, "ping"));
  CloseInput();
  EXPECT_EQ(ReadReply()["id"], 4);
  ExpectCleanEnd();
}

TEST_F(StdioTest, MalformedLinesGetErrorsAndTheSessionGoesOn) {
  Initialize();
  struct Case {
    std::string line;
    int code;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"meth)", kParseError},
      {std::string("\x01\x02\xff\xfe garbage \x80", 15), kParseError},
      {R"([1,2,3])", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":3}}})",
       kInvalidParams},
      // Nested deeper than any message may be: refused while it is parsed.
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       kParseError},
  };
  for (const auto& c : cases) {
    WriteLine(c.line);
    json reply = ReadReply();
    EXPECT_EQ(reply["error"]["code"], c.code) << c.line;
  }
  WriteLine(Request(99, "ping"));
  EXPECT_EQ(ReadReply()["id"], 99);
  ExpectCleanEnd();
}

TEST_F(StdioTest, OverlongLineIsRefusedAndSkipped) {
  Initialize();
  std::string huge = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
                     std::string(10 << 20, 'x') + R"("}}})";
  std::thread writer([&] { WriteLine(huge); WriteLine(Request(6, "ping")); });
  json refused = ReadReply();
  EXPECT_EQ(refused["error"]["code"], kInvalidRequest);
  EXPECT_EQ(ReadReply()["id"], 6);
  writer.join();
  EXPECT_EQ(sample.echo_calls.load(), 0);
  ExpectCleanEnd();
}

TEST_F(StdioTest, CallsRunConcurrentlyAndCancelByNotification) {
  Initialize();
  WriteLine(ToolCall(2, "wait", {{"tag", "slow"}}));
  sample.AwaitWaiting(1);
  // A fast call behind the blocked one is answered first.
  WriteLine(ToolCall(3, "echo", {{"text", "fast"}}));
  EXPECT_EQ(ReadReply()["id"], 3);
  WriteLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,"reason":"x"}})");
  WriteLine(Request(4, "ping"));
  EXPECT_EQ(ReadReply()["id"], 4);
  ExpectCleanEnd();  // the cancelled call writes nothing
  EXPECT_EQ(sample.cancelled.load(), 1);
}

// Finished calls hand their threads on, but a burst of slow calls larger than the threads kept
// waiting still runs all at once, and every call of two such bursts answers.
TEST_F(StdioTest, BurstsOfBlockedCallsAllRunAtOnce) {
  Initialize();
  constexpr int kBurst = 48;
  for (int wave = 0; wave < 2; ++wave) {
    const int first = 10 + wave * kBurst;
    for (int id = first; id < first + kBurst; ++id) WriteLine(ToolCall(id, "wait", {{"tag", "b"}}));
    sample.AwaitWaiting((wave + 1) * kBurst);
    // One more call still gets a thread while all the others block.
    WriteLine(ToolCall(1000 + wave, "echo", {{"text", "fast"}}));
    EXPECT_EQ(ReadReply()["id"], 1000 + wave);
    for (int id = first; id < first + kBurst; ++id) {
      WriteLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                std::to_string(id) + "}}");
    }
    WriteLine(Request(2000 + wave, "ping"));
    EXPECT_EQ(ReadReply()["id"], 2000 + wave);  // cancelled calls write nothing
  }
  ExpectCleanEnd();
  EXPECT_EQ(sample.cancelled.load(), 2 * kBurst);
}

// Two calls at once, two more waiting, then the input is no longer read.
class BoundedStdioTest : public StdioTest {
 protected:
  void SetUp() override {
    limits = {.max_calls = 2, .max_waiting = 2};
    StdioTest::SetUp();
  }
};

TEST_F(BoundedStdioTest, CallsBeyondTheCapWaitTheirTurnAndCancelledOnesNeverRun) {
  Initialize();
  for (int id = 10; id < 14; ++id) WriteLine(ToolCall(id, "wait", {{"tag", std::to_string(id)}}));
  sample.AwaitWaiting(2);
  // The queue is full: this ping is read only once a waiting call has started.
  WriteLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12}})");
  WriteLine(Request(2, "ping"));
  EXPECT_EQ(ReadReply()["id"], 2);
  EXPECT_EQ(sample.waiting.load(), 2);  // 10 and 11 run; 12 was dropped, 13 waits

  sample.released = true;
  std::set<int> answered;
  for (int i = 0; i < 3; ++i) {
    json reply = ReadReply();
    answered.insert(reply["id"].get<int>());
    EXPECT_EQ(reply["result"]["content"][0]["text"], "released " + reply["id"].dump());
  }
  EXPECT_EQ(answered, (std::set<int>{10, 11, 13}));
  ExpectCleanEnd();  // 12 never ran and wrote nothing
  EXPECT_EQ(sample.waiting.load(), 3);
}

TEST_F(BoundedStdioTest, FullQueueHoldsInputBackUntilACallStarts) {
  Initialize();
  // Two run, two wait, and the fifth finds the queue full: nothing after it is read yet.
  for (int id = 10; id < 15; ++id) WriteLine(ToolCall(id, "wait", {{"tag", "q"}}));
  WriteLine(Request(2, "ping"));
  sample.AwaitWaiting(2);
  sample.released = true;
  // So the ping is answered only after a call has finished and made room.
  json first = ReadReply();
  EXPECT_NE(first["id"], 2) << first;
  std::set<int> answered{first["id"].get<int>()};
  for (int i = 0; i < 5; ++i) answered.insert(ReadReply()["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{2, 10, 11, 12, 13, 14}));
  ExpectCleanEnd();
}

TEST_F(StdioTest, EndOfInputWaitsForCallsInProgress) {
  Initialize();
  WriteLine(ToolCall(2, "wait", {{"tag", "t"}}));
  sample.AwaitWaiting(1);
  CloseInput();
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  sample.released = true;
  EXPECT_EQ(ReadReply()["result"]["content"][0]["text"], "released t");
  ExpectCleanEnd();
}

TEST_F(StdioTest, CancelledScopeEndsTheSessionAndItsCalls) {
  Initialize();
  WriteLine(ToolCall(2, "wait", json::object()));
  sample.AwaitWaiting(1);
  ctx->Cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_EQ(sample.cancelled.load(), 1);
}

TEST_F(StdioTest, ClosedOutputEndsTheSessionWithAnError) {
  ::close(out_[0]);  // the reader is gone: writes fail with a broken pipe
  out_[0] = -1;
  WriteLine(InitializeRequest());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto status = done.get();
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message.find("write"), std::string::npos);
}

}  // namespace
}  // namespace velmo::mcp
