// Reads on a backend that answers nothing at all are cut short in words; a read that is only
// slow, and a call that changes the store, run on to their own deadline.
#include "pythonclient/read_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "pythonclient/client.h"
#include "support/fake_backend.h"

namespace velmo::pythonclient {
namespace {

using namespace std::chrono_literals;
using velmo::testing::FakeBackend;

struct Outcome {
  grpc::Status status;
  double seconds = 0;
};

template <class Call>
Outcome timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  auto reply = call();
  Outcome out;
  if (!reply) out.status = reply.error();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

TEST(ReadWatchTest, OnlyReadsOnABackendThatAnswersNothingAreCutAndToldWhy) {
  // Frozen: neither its reads nor its health check answer. Slow: its reads take long, while its
  // health check still answers.
  FakeBackend frozen;
  frozen.HoldUntilCancelled("HealthCheck");
  frozen.HoldUntilCancelled("SearchDocuments");
  frozen.HoldUntilCancelled("DeleteSource");
  FakeBackend slow;
  slow.HoldUntilCancelled("SearchDocuments");
  // Longer than the watch's probe takes, so the cut can only come from the watch.
  constexpr auto kTimeout = 10s;
  auto toFrozen = Client::Dial(nullptr, frozen.address(), kTimeout);
  auto toSlow = Client::Dial(nullptr, slow.address(), kTimeout);
  ASSERT_TRUE(toFrozen && toSlow);

  Outcome frozenRead, frozenChange, slowRead;
  {
    std::jthread a(
        [&] { frozenRead = timed([&] { return (*toFrozen)->SearchDocuments(nullptr, {}); }); });
    std::jthread b([&] {
      velmo::v1::DeleteSourceRequest req;
      req.set_source("docs");
      frozenChange = timed([&] { return (*toFrozen)->DeleteSource(nullptr, req); });
    });
    std::jthread c(
        [&] { slowRead = timed([&] { return (*toSlow)->SearchDocuments(nullptr, {}); }); });
  }
  std::printf(
      "frozen read %.1f s, frozen store change %.1f s, slow read %.1f s (time-out %lld s)\n",
      frozenRead.seconds, frozenChange.seconds, slowRead.seconds,
      static_cast<long long>(std::chrono::seconds(kTimeout).count()));

  EXPECT_EQ(frozenRead.status.error_code(), grpc::DEADLINE_EXCEEDED);
  EXPECT_EQ(frozenRead.status.error_message(),
            "The backend service is not responding: no answer to this call for 2s, nor to a "
            "health check within 3s; it may be stopped or stuck");

  for (const auto* other : {&frozenChange, &slowRead}) {
    EXPECT_NE(other->status.error_code(), grpc::OK);
    EXPECT_EQ(other->status.error_message().find(kBackendNotResponding), std::string::npos)
        << other->status.error_message();
  }
  EXPECT_EQ(slowRead.status.error_code(), grpc::DEADLINE_EXCEEDED);
}

}  // namespace
}  // namespace velmo::pythonclient
