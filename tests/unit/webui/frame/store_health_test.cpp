// Reading a failed knowledge base from the backend's health reply, and asking for it.
#include "webui/frame/store_health.h"

#include <gtest/gtest.h>

#include "webui/console_fixture.h"
#include "webui/frame/qdrant_probe.h"

namespace velmo::webui {
namespace {

using testing::toolReply;

TEST(StoreFailure, OnlyAStoreReportedFailedGivesAText) {
  struct Case {
    const char* structured;
    const char* want;
  } cases[] = {
      {R"({"store":{"status":"failed","error":"velmo.db is damaged"}})", "velmo.db is damaged"},
      // Failed without a message still reads as failed.
      {R"({"store":{"status":"failed"}})", "the knowledge base failed its integrity check"},
      {R"({"store":{"status":"failed","error":""}})",
       "the knowledge base failed its integrity check"},
      {R"({"store":{"status":"ok","error":""}})", ""},
      // A degraded backend for another reason (a key mismatch) is not a failed store.
      {R"({"status":"degraded","reason":"key mismatch"})", ""},
      {R"({"store":"failed"})", ""},
      {R"({"store":{"status":"FAILED","error":"x"}})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storeFailure(toolReply(c.structured)), c.want) << c.structured;
  }
}

TEST(BackendPort, ReadFromTheFrontMemberOfTheHealthReply) {
  EXPECT_FALSE(backendPort(toolReply(R"({"status":"ok"})")).known);
  EXPECT_FALSE(backendPort(toolReply(R"({"front":{}})")).known);

  const auto served = backendPort(toolReply(R"({"front":{"port":50051,"served":true}})"));
  EXPECT_TRUE(served.known && served.served);
  EXPECT_EQ(served.port, 50051);
  EXPECT_FALSE(served.heldByUid);
  EXPECT_TRUE(served.refused.empty());

  const auto held =
      backendPort(toolReply(R"({"front":{"port":50051,"served":false,"held_by_uid":65534,)"
                            R"("refused":{"unknown":7,"65534":12,"1001":3,"bad":"x"}}})"));
  EXPECT_FALSE(held.served);
  EXPECT_EQ(held.heldByUid, 65534);
  using Counts = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(held.refused, (Counts{{"1001", 3}, {"65534", 12}, {"unknown", 7}}));
}

// Only listeners of the owner that a connection to 127.0.0.1 could reach make the store
// "running"; another user's listener there, even beside the owner's, does not.
TEST(OwnersStoreListens, OnlyTheOwnersReachableListenersCount) {
  using platform::TcpListener;
  struct Case {
    const char* name;
    std::vector<TcpListener> listeners;
    bool running;
  } cases[] = {
      {"nothing", {}, false},
      {"the owner's on loopback", {{1000, 1, "127.0.0.1", false}}, true},
      {"the owner's on the wildcard", {{1000, 1, "::", false}}, true},
      {"another user's", {{65534, 2, "127.0.0.1", false}}, false},
      {"another user's beside the owner's",
       {{1000, 1, "127.0.0.1", false}, {65534, 2, "0.0.0.0", false}},
       false},
      {"another user's elsewhere", {{1000, 1, "127.0.0.1", false}, {65534, 2, "::1", false}}, true},
      {"only elsewhere", {{1000, 1, "127.0.0.2", false}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OwnersStoreListens(c.listeners, 1000), c.running) << c.name;
  }
}

class AskStoreFailure : public testing::ConsoleFixture {};

TEST_F(AskStoreFailure, ABackendThatDoesNotAnswerReportsNothing) {
  backend.SetReply("HealthCheck", toolReply(R"({"store":{"status":"failed","error":"bad"}})"));
  EXPECT_EQ(askStoreFailure(*client), "bad");
  backend.SetFailure("HealthCheck", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(askStoreFailure(*client), "");
}

}  // namespace
}  // namespace velmo::webui
