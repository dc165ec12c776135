// The parts of the load generator whose faults would silently skew the table: finding the
// reply in an event stream, judging a tool result, splitting calls over workers, percentiles.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "http_session.h"
#include "load_runner.h"
#include "mcp_messages.h"
#include "stats.h"

namespace bench {
namespace {

// Runs each body through FindResponse looking for id 7, so the cases differ only in framing and in
// which messages are present.
TEST(FindResponse, PicksTheMessageWithTheIdFromPlainJsonOrEventStreams) {
  struct Case {
    const char* name;
    std::string body;
    bool event_stream;
    bool found;
  };
  const std::string reply = R"({"jsonrpc":"2.0","id":7,"result":{"content":[]}})";
  // The id 70 case shows that ids are compared as numbers, not as a text prefix. The split case
  // breaks the JSON between two data lines, which parses only if both are joined before parsing.
  // The case without a final blank line depends on the flush after the loop.
  const Case cases[] = {
      {"plain json", reply, false, true},
      {"plain json, other id", R"({"jsonrpc":"2.0","id":8,"result":{}})", false, false},
      {"one event", "event: message\ndata: " + reply + "\n\n", true, true},
      {"crlf line ends", "event: message\r\ndata: " + reply + "\r\n\r\n", true, true},
      {"no final blank line", "data: " + reply, true, true},
      {"data without space", "data:" + reply + "\n\n", true, true},
      {"notification first",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\ndata: " + reply + "\n\n",
       true, true},
      {"data split over two lines",
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\ndata: \"result\":{}}\n\n", true, true},
      {"only another id", "data: {\"jsonrpc\":\"2.0\",\"id\":70,\"result\":{}}\n\n", true, false},
      {"broken json", "data: {\"id\":7,\n\n", true, false},
      {"empty", "", true, false},
  };
  for (const auto& c : cases) {
    auto message = FindResponse(c.body, c.event_stream, 7);
    EXPECT_EQ(message.has_value(), c.found) << c.name;
    if (message) EXPECT_EQ((*message)["id"], 7) << c.name;
  }
}

// Checks the verdict and also that `why` is filled exactly when the message is refused.
TEST(IsSuccessfulToolResult, AcceptsOnlyResultsWithContentAndNoErrorFlag) {
  struct Case {
    const char* message;
    bool ok;
  };
  // The "Error: x" text is refused for its isError flag; the wording of the content plays no part.
  // An empty content array and a missing one are both refused.
  const Case cases[] = {
      {R"({"id":1,"result":{"content":[{"type":"text","text":"x"}]}})", true},
      {R"({"id":1,"result":{"content":[{"type":"text","text":"x"}],"isError":false}})", true},
      {R"({"id":1,"result":{"content":[{"type":"text","text":"Error: x"}],"isError":true}})", false},
      {R"({"id":1,"result":{"content":[]}})", false},
      {R"({"id":1,"result":{}})", false},
      {R"({"id":1,"error":{"code":-32602,"message":"bad"}})", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(IsSuccessfulToolResult(nlohmann::json::parse(c.message), &why), c.ok) << c.message;
    EXPECT_EQ(why.empty(), c.ok) << c.message;
  }
}

TEST(ParseUrl, TakesHostPortAndPath) {
  auto endpoint = ParseUrl("http://127.0.0.1:3235/mcp");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->host, "127.0.0.1");
  EXPECT_EQ(endpoint->port, 3235);
  EXPECT_EQ(endpoint->path, "/mcp");
  // A URL without a path is expected to yield "/".
  EXPECT_EQ(ParseUrl("http://localhost:80")->path, "/");
  // In order: wrong scheme, no port, port zero, port above 65535, and a port with trailing
  // letters.
  for (const char* bad : {"https://h:1/x", "http://h/x", "http://h:0/x", "http://h:70000/x", "http://h:1a/x"})
    EXPECT_FALSE(ParseUrl(bad)) << bad;
}

TEST(Summarize, NearestRankPercentiles) {
  std::vector<std::int64_t> nanos;
  // Pushed in descending order, so the figures come out right only if Summarize sorts.
  for (int i = 100; i >= 1; --i) nanos.push_back(i * 1000);  // 1..100 µs, unsorted
  auto summary = Summarize(nanos, 2.0);
  EXPECT_EQ(summary.calls, 100);
  // 100 calls over 2 seconds of wall time.
  EXPECT_DOUBLE_EQ(summary.calls_per_second, 50.0);
  // Rank ceil(0.50 * 100) = 50 picks the 50th value, with no averaging of the 50th and 51st.
  EXPECT_DOUBLE_EQ(summary.p50_us, 50.0);
  EXPECT_DOUBLE_EQ(summary.p99_us, 99.0);
  EXPECT_DOUBLE_EQ(summary.max_us, 100.0);
  // The mean of 1..100 is 101 / 2, a fraction that integer division would lose.
  EXPECT_DOUBLE_EQ(summary.mean_us, 50.5);
  // With one sample the rank is ceil(0.99) = 1, so it is its own percentile.
  EXPECT_DOUBLE_EQ(PercentileUs({5000}, 0.99), 5.0);
  // No samples: the summary returns early with a zero rate.
  EXPECT_EQ(Summarize({}, 1.0).calls_per_second, 0.0);
}

// Counts its round trips, warm-up included, and refuses the reply whenever the count is a multiple
// of fail_every; 0 turns failures off. Verify judges the latest count, so it must run after each
// RoundTrip.
class CountingWorker : public LoadWorker {
 public:
  explicit CountingWorker(int fail_every) : fail_every_(fail_every) {}
  bool RoundTrip(std::string*) override {
    ++round_trips;
    return true;
  }
  bool Verify(std::string* why) override {
    if (fail_every_ > 0 && round_trips % fail_every_ == 0) {
      *why = "bad reply";
      return false;
    }
    return true;
  }
  int round_trips = 0;

 private:
  int fail_every_;
};

// Uses three workers so that neither 100 nor 10 divides evenly, which makes the handling of the
// remainder visible.
TEST(RunLoad, SplitsCallsOverWorkersAndKeepsWarmUpAndFailuresOutOfTheFigures) {
  std::vector<std::unique_ptr<LoadWorker>> workers;
  // Only the third worker fails, on every second reply.
  for (int i = 0; i < 3; ++i) workers.push_back(std::make_unique<CountingWorker>(i == 2 ? 2 : 0));
  int timed_starts = 0;
  auto summary = RunLoad(workers, {.calls = 100, .warmup = 10}, [&] { ++timed_starts; });

  // The start callback runs once for the run, not once per worker.
  EXPECT_EQ(timed_starts, 1);
  int total = 0;
  // The cast holds because the loop above put only CountingWorker objects in the list.
  for (auto& worker : workers) total += static_cast<CountingWorker&>(*worker).round_trips;
  EXPECT_EQ(total, 110);
  // Shares: 34/33/33 timed, 4/3/3 warm-up. Worker 2's every second reply is bad: round trip 2
  // in its warm-up (counted as an error only) and 4, 6, ..., 36 among its timed ones.
  EXPECT_EQ(summary.errors, 1 + 17);
  // Failed timed calls are left out of `calls`, leaving 83, although their round trips were made
  // and are part of the 110.
  EXPECT_EQ(summary.calls, 100 - 17);
  // Searched for, not compared, so the message may have other text around it.
  EXPECT_NE(summary.first_error.find("bad reply"), std::string::npos);
}

// Sleeps at least 20 ms per round trip, which bounds how many calls fit into a time limit.
class SlowWorker : public LoadWorker {
 public:
  bool RoundTrip(std::string*) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }
  bool Verify(std::string*) override { return true; }
};

TEST(RunLoad, StopsAtTheTimeLimitAndCountsOnlyTheCallsMade) {
  std::vector<std::unique_ptr<LoadWorker>> workers;
  workers.push_back(std::make_unique<SlowWorker>());
  workers.push_back(std::make_unique<SlowWorker>());
  // A million calls at 20 ms over two workers would take about 10,000 seconds, so only the limits
  // can end the warm-up and the timed part.
  auto summary = RunLoad(workers,
                         {.calls = 1'000'000, .warmup = 1'000'000,
                          .time_limit = std::chrono::milliseconds(200),
                          .warmup_limit = std::chrono::milliseconds(100)},
                         nullptr);
  EXPECT_GT(summary.calls, 0);
  // 200 ms allows roughly 10 calls per worker, about 20 in all. The bound of 100 leaves ample
  // room, yet would be broken if the limit were ignored.
  EXPECT_LT(summary.calls, 100);
  EXPECT_EQ(summary.errors, 0);
}

}  // namespace
}  // namespace bench
