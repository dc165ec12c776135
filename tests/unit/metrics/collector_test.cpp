/*
 * Checks what a Collector reports after calls are recorded by tool name, duration and success. The
 * text tests compare the whole summary, joined from the fixed pieces below with totals and rows
 * between them, so one changed space fails. The other tests read the per-tool stats directly,
 * after a write into the returned map and after four threads recorded at once.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using velmo::metrics::Collector;

namespace {

// The fixed 0.00 hours matches only while the uptime rounds to zero, about the first 18 seconds of
// a collector.
const std::string kHead =
    "# System Metrics\n\n**System Uptime**: 0.00 hours\n\n## Overall Statistics\n\n";
const std::string kTail =
    "---\n\n*Metrics are collected in-memory since server start and reset on restart.*\n";
const std::string kTable =
    "## Tool Statistics\n\n"
    "| Tool | Requests | Success Rate | Avg Time (ms) | Min | Max |\n"
    "|------|----------|--------------|---------------|-----|-----|\n";

}  // namespace

TEST(Collector, EmptySummaryHasZeroTotalsAndNoTable) {
  Collector c;
  EXPECT_EQ(c.SummaryText(), kHead +
                                 "- **Total Requests**: 0\n"
                                 "- **Failed Requests**: 0\n"
                                 "- **Success Rate**: 0.00%\n\n" +
                                 kTail);
  EXPECT_TRUE(c.GetAllStats().empty());
}

TEST(Collector, OneCallCutsToWholeMilliseconds) {
  Collector c;
  // 1900 us is cut to 1 ms, so average, minimum and maximum read 1.0, not 1.9 or 2.0.
  c.Record("search_code", 1900us, true);
  EXPECT_EQ(c.SummaryText(), kHead +
                                 "- **Total Requests**: 1\n"
                                 "- **Failed Requests**: 0\n"
                                 "- **Success Rate**: 100.00%\n\n" +
                                 kTable + "| search_code | 1 | 100.0% | 1.0 | 1.0 | 1.0 |\n\n" +
                                 kTail);
}

TEST(Collector, ThreeCallsOneFailedAndRowsInByteOrder) {
  Collector c;
  c.Record("search_code", 10ms, true);
  c.Record("search_code", 20ms, false);
  c.Record("search_code", 31ms, true);
  c.Record("get_job_status", 2h, true);
  c.Record("Zeta", 5ms, false);  // capitals sort before lower case
  // For search_code, 2 of 3 successes give 66.7% and 61 ms / 3 gives 20.3. The two-hour call shows
  // 3600000.0 as its minimum because the minimum starts at one hour and a longer call never lowers
  // it.
  EXPECT_EQ(c.SummaryText(),
            kHead +
                "- **Total Requests**: 5\n"
                "- **Failed Requests**: 2\n"
                "- **Success Rate**: 60.00%\n\n" +
                kTable +
                "| Zeta | 1 | 0.0% | 5.0 | 5.0 | 5.0 |\n"
                "| get_job_status | 1 | 100.0% | 7200000.0 | 3600000.0 | 7200000.0 |\n"
                "| search_code | 3 | 66.7% | 20.3 | 10.0 | 31.0 |\n\n" +
                kTail);
}

TEST(Collector, StatsAreACopyAndMinimumStartsAtOneHour) {
  Collector c;
  c.Record("slow", 90min, true);
  auto stats = c.GetAllStats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats["slow"].MinDuration, 1h);
  EXPECT_EQ(stats["slow"].MaxDuration, 90min);
  stats["slow"].TotalRequests = 99;
  stats["other"] = {};
  EXPECT_EQ(c.GetAllStats().size(), 1u);
  EXPECT_EQ(c.GetAllStats()["slow"].TotalRequests, 1);

  auto start = c.GetStartTime();
  EXPECT_LE(start, std::chrono::system_clock::now());
  EXPECT_EQ(c.GetStartTime(), start);
}

TEST(Collector, ConcurrentRecordsAreAllCounted) {
  Collector c;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) c.Record(t % 2 ? "a" : "b", 1ms, i % 10 != 0);
      });
    }
  }
  // The threads were joined when the inner scope ended, so the counts are final. Two threads
  // record each name, 1000 calls apiece, and i % 10 == 0 fails 100 per thread, hence 200.
  auto stats = c.GetAllStats();
  EXPECT_EQ(stats["a"].TotalRequests, 2000);
  EXPECT_EQ(stats["a"].FailedRequests, 200);
  EXPECT_EQ(stats["b"].TotalDuration, 2000ms);
}
