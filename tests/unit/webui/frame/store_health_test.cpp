// Reading a failed knowledge base from the backend's health reply, and asking for it.
#include "webui/frame/store_health.h"

#include <gtest/gtest.h>

#include "webui/console_fixture.h"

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

class AskStoreFailure : public testing::ConsoleFixture {};

TEST_F(AskStoreFailure, ABackendThatDoesNotAnswerReportsNothing) {
  backend.SetReply("HealthCheck", toolReply(R"({"store":{"status":"failed","error":"bad"}})"));
  EXPECT_EQ(askStoreFailure(*client), "bad");
  backend.SetFailure("HealthCheck", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(askStoreFailure(*client), "");
}

}  // namespace
}  // namespace velmo::webui
