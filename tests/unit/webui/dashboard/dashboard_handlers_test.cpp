// The dashboard's handlers against the fake backend: how the backend's reply becomes the page,
// what a failed call shows, and the cached store probe.
#include "webui/dashboard/dashboard_handlers.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "services/service_manager.h"
#include "webui/console_fixture.h"
#include "webui/frame/qdrant_probe.h"

namespace velmo::webui {
namespace {

using testing::toolReply;

// A structured field of the wrong type falls back to its default instead of failing the page. The
// text is read only when the structured part gives no counts.
TEST(ParseDashboardData, StructuredFieldsDefaultsAndTheTextFallback) {
  struct Case {
    const char* name;
    std::string structured;
    std::string text;
    int64_t docs, chunks, sources, dim;
    const char* model;
    const char* size;
  } cases[] = {
      {"full reply",
       R"({"total_documents":12,"total_chunks":340.9,"unique_sources":3,"collection_size":"1.2 MB","embedding":{"model":"m<1>","dimensions":384}})",
       "", 12, 340, 3, 384, "m<1>", "1.2 MB"},
      {"nothing", "", "", 0, 0, 0, 0, "Unknown", "0 B"},
      {"wrong types", R"({"total_documents":"12","embedding":"m","collection_size":5})", "", 0, 0,
       0, 0, "Unknown", "0 B"},
      {"huge and negative", R"({"total_documents":1e300,"total_chunks":-1e300})", "",
       std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), 0, 0, "Unknown",
       "0 B"},
      {"text: number before chunks", "", "Total: 1200 chunks, 3 sources", 0, 1200, 0, 0, "Unknown",
       "0 B"},
      {"text: inner comma unreadable", "", "Total: 1,200 chunks", 0, 0, 0, 0, "Unknown", "0 B"},
      {"text: one trailing comma dropped", "", "Total: 1200, chunks", 0, 1200, 0, 0, "Unknown",
       "0 B"},
      {"text: the later line wins", "", "a: 5 chunks\nb: 7 chunks", 0, 7, 0, 0, "Unknown", "0 B"},
      {"text: capital C only", "", "Total: 9 Chunks", 0, 0, 0, 0, "Unknown", "0 B"},
      {"text ignored when counts known", R"({"total_documents":2})", "Total: 9 chunks", 2, 0, 0, 0,
       "Unknown", "0 B"},
  };
  // Fractions are cut (340.9 gives 340) and values outside 64 bits stop at the limits, since
  // converting 1e300 directly would be undefined. From the text only the number before "chunks" is
  // taken: "1200," loses its one trailing comma, but "1,200" cannot be read and gives 0; the
  // source count there is ignored.
  for (const auto& c : cases) {
    auto d = parseDashboardData(toolReply(c.structured, c.text));
    EXPECT_EQ(d.TotalDocuments, c.docs) << c.name;
    EXPECT_EQ(d.TotalChunks, c.chunks) << c.name;
    EXPECT_EQ(d.SourceCount, c.sources) << c.name;
    EXPECT_EQ(d.EmbeddingDim, c.dim) << c.name;
    EXPECT_EQ(d.EmbeddingModel, c.model) << c.name;
    EXPECT_EQ(d.CollectionSize, c.size) << c.name;
  }
}

// The probe function is injected and counts its runs, so a cached answer can be told from a fresh
// one. The repeated checks must fall within the five seconds, which they do because nothing here
// waits.
TEST(QdrantProbe, AnswersFromTheCacheForFiveSecondsUntilForgotten) {
  std::atomic<int> probes{0};
  std::atomic<bool> listening{true};
  QdrantProbe probe([&] {
    ++probes;
    return listening.load();
  });
  EXPECT_TRUE(probe.check());
  EXPECT_TRUE(probe.check());
  EXPECT_TRUE(probe.check());
  EXPECT_EQ(probes.load(), 1);
  // A stop closes the port: the next look must not repeat the cached "running".
  listening = false;
  probe.forget();
  EXPECT_FALSE(probe.check());
  EXPECT_FALSE(probe.check());
  // One run for each time the cache was empty: the first check and the first one after forget().
  EXPECT_EQ(probes.load(), 2);
}

class DashboardHandlers : public testing::ConsoleFixture {
 protected:
  // The base must run first: it builds the console that addRoutes dereferences.
  void SetUp() override {
    ConsoleFixture::SetUp();
    addRoutes([](ConsoleRoutes& r) {
      addFrameRoutes(r);
      addDashboardRoutes(r);
    });
  }
  // Gives the number of dashboard requests recorded so far, or only the failed ones. There is no
  // entry before the first request, which reads as 0.
  int64_t dashboardCalls(bool failed) {
    auto stats = collector.GetAllStats();
    auto it = stats.find("webui_dashboard");
    if (it == stats.end()) return 0;
    return failed ? it->second.FailedRequests : it->second.TotalRequests;
  }
};

TEST_F(DashboardHandlers, PageShowsTheBackendsFiguresEscaped) {
  backend.SetReply(
      "GetDocumentCollectionInfo",
      toolReply(
          R"({"total_documents":1234,"total_chunks":5,"unique_sources":2,"collection_size":"3 KB","embedding":{"model":"<m&>","dimensions":0}})"));
  // Both addresses must give the page itself, not a redirect. The number is looked for between its
  // tags, so "1,234" has to be the whole figure, and the model name must arrive escaped.
  for (const char* target : {"/ui/", "/ui"}) {
    auto res = serve("GET", target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find("<title>Dashboard - Velmo</title>"), std::string::npos);
    EXPECT_NE(res.body.find(">1,234<"), std::string::npos);
    EXPECT_NE(res.body.find("&lt;m&amp;&gt;"), std::string::npos);
    EXPECT_EQ(res.body.find("Get Started"), std::string::npos);
  }
  // One recorded request for each of the two addresses, none of them failed.
  EXPECT_EQ(dashboardCalls(false), 2);
  EXPECT_EQ(dashboardCalls(true), 0);
}

TEST_F(DashboardHandlers, AFailedStoreIsShownWithItsMessageAndWhatToDo) {
  // The page without a failed store comes first, to show that the notice is absent when the health
  // check does not report a failure.
  backend.SetReply("GetDocumentCollectionInfo", toolReply(R"({"total_documents":295})"));
  auto sound = serve("GET", "/ui/");
  EXPECT_EQ(sound.body.find("store-failed"), std::string::npos);

  backend.SetReply(
      "HealthCheck",
      toolReply(
          R"({"status":"degraded","store":{"status":"failed","error":"velmo.db failed its integrity check: <page 7>"}})"));
  // Only the health reply has changed; the collection call still succeeds. The page therefore
  // stays a 200 and carries the notice, with the store's own error text escaped.
  auto failed = serve("GET", "/ui/");
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("The knowledge base has failed"), std::string::npos);
  EXPECT_NE(failed.body.find("velmo.db failed its integrity check: &lt;page 7&gt;"),
            std::string::npos);
  EXPECT_NE(failed.body.find("Restore a backup"), std::string::npos);
  EXPECT_NE(failed.body.find(R"(href="/ui/status")"), std::string::npos);
}

TEST_F(DashboardHandlers, AFailedBackendCallIsTheErrorPage) {
  // A backend that does not answer at all gets its own notice (frame/backend_down_test.cpp).
  backend.SetFailure("GetDocumentCollectionInfo", grpc::Status(grpc::StatusCode::INTERNAL, "down"));
  auto res = serve("GET", "/ui/");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("<div class=\"error-code\">500</div>"), std::string::npos);
  EXPECT_NE(res.body.find("Failed to load dashboard data"), std::string::npos);
  EXPECT_NE(res.body.find("Back to Dashboard"), std::string::npos);
  // The failure is recorded as well as shown, so the statistics agree with what the user saw.
  EXPECT_EQ(dashboardCalls(true), 1);

  // The fragments still answer (their quick health check is no collection call).
  auto status = serve("GET", "/ui/dashboard/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("System Status:"), std::string::npos);
}

TEST_F(DashboardHandlers, AHungBackendGetsTheErrorPageWithinTheDashboardsOwnDeadline) {
  // The backend takes the call and never answers, as a stopped process does.
  backend.HoldUntilCancelled("GetDocumentCollectionInfo");
  // The elapsed time is only printed. The check below uses the deadline the backend received, so a
  // slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  auto res = serve("GET", "/ui/");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("Failed to load dashboard data"), std::string::npos);
  // Given up by the page, before the client's own 10 s deadline would have ended it: the call
  // went out with the page's shorter deadline.
  const auto calls = backend.calls();
  // Compares the method name of each recorded call; the iterator points into the local copy, which
  // must stay alive while it is used.
  const auto info = std::ranges::find(calls, "GetDocumentCollectionInfo",
                                      &velmo::testing::FakeBackend::Call::method);
  ASSERT_NE(info, calls.end());
  // Half a second of slack over a 5 second limit, and still far below the 10 seconds the fixture
  // gives the client.
  EXPECT_LT(info->deadlineSeconds, 5.5);
  std::printf("[ figures ] dashboard with a hung backend answered after %.2f s\n", seconds);
}

// The status the dashboard polls asks the backend the same quick health check as the Status page:
// one that runs but gives no answer (held here, as a stopped process holds it) is not "Online".
TEST_F(DashboardHandlers, ABackendThatRunsButDoesNotAnswerIsNotOnline) {
  // Takes what follows the last colon of the address as the port, so that the manager looks for
  // its backend where the fake one listens.
  cfg.PythonGRPCPort = std::stoi(backend.address().substr(backend.address().rfind(':') + 1));
  // No interpreter exists here, so a start can succeed only by taking over the listener; launching
  // a process would fail.
  cfg.PythonVenvPath = (root / "no-venv").string();
  services::ServiceManager manager(cfg, nullptr, nullptr);
  ASSERT_TRUE(manager.StartPythonService());  // takes over the fake backend
  ASSERT_EQ(manager.GetPythonStatus().Status, "running");
  // From here on the console reads the service state from this manager, which says "running"
  // throughout. A change in the fragment can then come only from the health check.
  console->manager = &manager;

  // Fetched while the backend still answers, as the fragment to compare the frozen one with.
  const std::string answering = serve("GET", "/ui/dashboard/status").body;
  backend.HoldUntilCancelled("HealthCheck");
  const auto start = std::chrono::steady_clock::now();
  const std::string frozen = serve("GET", "/ui/dashboard/status").body;
  std::printf("[ figures ] dashboard status with a hung backend answered after %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(frozen.find(">Online<"), std::string::npos) << frozen;
  // The missing word alone could also mean an empty or unrelated reply, so the fragment must
  // differ from the answering one too.
  EXPECT_NE(frozen, answering);
  EXPECT_NE(serve("GET", "/ui/dashboard/services").body.find("Services offline"),
            std::string::npos);
  // The manager is local to this test while the console belongs to the fixture and lives longer,
  // so the pointer is cleared before the manager goes. No ASSERT stands between setting and
  // clearing it, so this line is reached even when a check fails.
  console->manager = nullptr;
}

}  // namespace
}  // namespace velmo::webui
