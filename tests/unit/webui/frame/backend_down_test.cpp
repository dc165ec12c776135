// A backend that does not answer, as each page that calls it shows it: the words "not running —
// see Status" with the RPC's own text muted below, where a backend that answered with a failure
// keeps its error page or box.
#include <gtest/gtest.h>

#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/dashboard/dashboard_handlers.h"
#include "webui/documents/documents_handlers.h"
#include "webui/search/search_handlers.h"

namespace velmo::webui {
namespace {

using velmo::testing::Contains;

// Plants a gRPC failure on the backend call behind each console page, requests the page through
// the registered routes and searches the returned HTML. One table of pages drives the three tests,
// which differ in the status code they plant: UNAVAILABLE and, for the search rows,
// DEADLINE_EXCEEDED must give the notice, while INTERNAL must not. The failure has to be set
// before the request, because the handler makes its call while serving it.
constexpr const char* kNotice =
    R"(<p class="backend-down-title">The backend service is not running — see <a href="/ui/status">Status</a></p>)";

class BackendDown : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    // A new row in pages() needs its page's routes added here as well, or the request never
    // reaches the handler under test.
    addRoutes([](ConsoleRoutes& r) {
      addDashboardRoutes(r);
      addDocumentsRoutes(r);
      addSearchRoutes(r);
    });
  }
};

struct PageCase {
  const char* name;
  const char* method;  // the backend call the page makes
  const char* verb;
  const char* target;
  std::map<std::string, std::string> headers;
  std::string body;
  // Compared directly with whether the answer contains a nav element, so it must be false for
  // every row that returns a fragment.
  bool wholePage;
};

// The two documents rows make the same backend call; the HX-Request header is what turns the
// answer from a page into a table fragment.
const std::vector<PageCase>& pages() {
  static const std::vector<PageCase> cases = {
      {"dashboard", "GetDocumentCollectionInfo", "GET", "/ui/", {}, "", true},
      {"documents page", "ListDocuments", "GET", "/ui/documents?q=a", {}, "", true},
      {"documents table",
       "ListDocuments",
       "GET",
       "/ui/documents",
       {{"HX-Request", "true"}},
       "",
       false},
      {"document search",
       "SearchDocuments",
       "POST",
       "/ui/search",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "query=tides",
       false},
      {"code search",
       "SearchCode",
       "POST",
       "/ui/search",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "query=tides&type=code",
       false},
  };
  return cases;
}

TEST_F(BackendDown, EveryPageSaysSoWithTheRawTextBelow) {
  for (const auto& c : pages()) {
    // The angle brackets in the message are there to be escaped: the check below looks for
    // &lt;refused&gt;, so text copied raw into the page fails.
    backend.SetFailure(c.method,
                       grpc::Status(grpc::StatusCode::UNAVAILABLE,
                                    "failed to connect to all addresses; last error: <refused>"));
    auto res = serve(c.verb, c.target, c.headers, c.body);
    // The notice comes with a success status. By default htmx does not swap in an error answer, so
    // a fragment sent with one would leave the user without the notice.
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_TRUE(Contains(res.body, kNotice)) << c.name << "\n" << res.body;
    EXPECT_TRUE(Contains(
        res.body,
        R"(<p class="backend-down-detail">rpc error: code = Unavailable desc = failed to connect to all addresses; last error: &lt;refused&gt;</p>)"))
        << c.name;
    // A whole page keeps the console around it; a fragment is never wrapped.
    EXPECT_EQ(Contains(res.body, "<nav"), c.wholePage) << c.name;
    EXPECT_FALSE(Contains(res.body, "Failed to load")) << c.name;
    EXPECT_FALSE(Contains(res.body, "Search failed")) << c.name;
    // No made-up figures while the backend is away.
    EXPECT_FALSE(Contains(res.body, "Collection Statistics")) << c.name;
    EXPECT_FALSE(Contains(res.body, "Get Started")) << c.name;
  }
}

TEST_F(BackendDown, ASearchWithNoAnswerInTimeSaysTheBackendIsNotResponding) {
  for (const auto& c : pages()) {
    // The target is a plain char pointer, so it is made a string first; comparing it with the
    // literal directly would compare addresses. The two search rows remain.
    if (std::string(c.target) != "/ui/search") continue;
    backend.SetFailure(c.method, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                              "The backend service is not responding: <why>"));
    auto res = serve(c.verb, c.target, c.headers, c.body);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_TRUE(Contains(
        res.body,
        R"(<p class="backend-down-title">The backend service is not responding — see <a href="/ui/status">Status</a></p>)"))
        << c.name << "\n"
        << res.body;
    // The match begins at "desc =", so the name of the status code in front of it is left
    // unchecked here.
    EXPECT_TRUE(Contains(res.body, "desc = The backend service is not responding: &lt;why&gt;"))
        << c.name;
    EXPECT_FALSE(Contains(res.body, "Search failed")) << c.name;
  }
}

TEST_F(BackendDown, ABackendThatAnsweredWithAFailureKeepsItsErrorTexts) {
  for (const auto& c : pages()) {
    backend.SetFailure(c.method, grpc::Status(grpc::StatusCode::INTERNAL, "disk <full>"));
    auto res = serve(c.verb, c.target, c.headers, c.body);
    // This prefix is shared by the title and detail classes, so one search rules out both parts of
    // the notice.
    EXPECT_FALSE(Contains(res.body, "backend-down")) << c.name;
    // The pages word their failures differently, so either the escaped RPC text or the general
    // loading message is enough.
    EXPECT_TRUE(Contains(res.body, "rpc error: code = Internal desc = disk &lt;full&gt;") ||
                Contains(res.body, "Failed to load"))
        << c.name << "\n"
        << res.body;
  }
}

}  // namespace
}  // namespace velmo::webui
