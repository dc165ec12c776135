// The search handlers against the fake backend: which search a post reaches, what the form's
// values become in the request, refusals and backend errors as error boxes, and how a reply
// becomes results (skipped elements, snippet fallback and cut) with the query's words marked.
#include "webui/search/search_handlers.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/net.h"
#include "support/raw_http.h"
#include "support/text.h"
#include "webui/console_fixture.h"

namespace velmo::webui {
namespace {

// Runs the search page's handlers against a fake backend that records the calls it gets. Most
// tests post a form, then look at the last recorded request, the returned HTML and the metrics, so
// one post shows both what went out and what came back. Replies are built from JSON by the helper
// below, which adds a fixed text form used when an error reply has no message of its own. The
// parsing and cutting functions are also called directly, and a real server is started only where
// a dropped connection matters.
velmo::v1::ToolResponse reply(const std::string& structuredJson) {
  return testing::toolReply(structuredJson, "text form");
}

using velmo::testing::Contains;

const std::map<std::string, std::string> kForm = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

class SearchHandlers : public testing::ConsoleFixture {
 protected:
  void SetUp() override {
    ConsoleFixture::SetUp();
    addRoutes(addSearchRoutes);
  }
  http::Response post(const std::string& path, const std::string& body) {
    return serve("POST", path, kForm, body);
  }
  // (total, failed) of one metrics operation.
  std::pair<int64_t, int64_t> recorded(const std::string& op) {
    // An operation with nothing recorded yet reads as zero, so tests need not tell "missing" from
    // "none".
    auto stats = collector.GetAllStats();
    auto it = stats.find(op);
    if (it == stats.end()) return {0, 0};
    return {it->second.TotalRequests, it->second.FailedRequests};
  }
};

TEST_F(SearchHandlers, ABrowserThatLeavesCancelsTheSearch) {
  // Must be set before the request goes out; the call then stays open until it is cancelled, which
  // leaves time to drop the connection.
  backend.HoldUntilCancelled("SearchDocuments");
  // Port 0 lets the system pick a free one, so parallel test runs do not collide.
  http::Server server("127.0.0.1", 0, router.AsHandler());
  server.Start(nullptr);
  {
    velmo::testing::RawConnection browser(server.Port());
    const std::string body = "query=slow";
    ASSERT_TRUE(
        browser.Send("POST /ui/search HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
    // Closing before the call has reached the backend would leave nothing to cancel, so the test
    // waits for it first.
    velmo::testing::WaitUntil([&] { return !backend.calls().empty(); }, std::chrono::seconds(15));
    ASSERT_EQ(backend.calls().size(), 1u);
  }  // the tab is closed while the backend searches
  velmo::testing::WaitUntil([&] { return backend.cancelledCalls() > 0; }, std::chrono::seconds(15));
  EXPECT_EQ(backend.cancelledCalls(), 1);
  EXPECT_TRUE(server.Shutdown(base::Context::Background()));
}

TEST_F(SearchHandlers, ThePostReachesTheSearchItsTypeNames) {
  // Each body has both filters with different values, so a mix-up would show. The type is trimmed,
  // so "+code+" still means code, but its case counts: "Code" falls back to documents. The two
  // longer addresses decide by themselves and ignore the type.
  struct Case {
    std::string path;
    std::string body;
    const char* rpc;
    const char* filter;  // the request field that carries the filter
  } cases[] = {
      {"/ui/search", "type=code&query=q&language=go&source=s", "SearchCode", "language"},
      {"/ui/search", "type=+code+&query=q&language=go&source=s", "SearchCode", "language"},
      {"/ui/search", "type=Code&query=q&language=go&source=s", "SearchDocuments", "source"},
      {"/ui/search", "query=q&language=go&source=s", "SearchDocuments", "source"},
      {"/ui/search", "type=documents&query=q&language=go&source=s", "SearchDocuments", "source"},
      {"/ui/search/code", "type=documents&query=q&language=go&source=s", "SearchCode", "language"},
      {"/ui/search/documents", "type=code&query=q&language=go&source=s", "SearchDocuments",
       "source"},
  };
  for (const auto& c : cases) {
    // The fake keeps the calls of earlier rows, so a row is judged by how many are added.
    const size_t before = backend.calls().size();
    auto res = post(c.path, c.body);
    EXPECT_EQ(res.status, 200);
    auto calls = backend.calls();
    ASSERT_EQ(calls.size(), before + 1) << c.path << " " << c.body;
    EXPECT_EQ(calls.back().method, c.rpc) << c.path << " " << c.body;
    EXPECT_EQ(calls.back().request[c.filter], std::string(c.filter) == "language" ? "go" : "s");
    EXPECT_EQ(calls.back().request["query"], "q");
  }
  // Three rows above end in a code search and four in a document search; a new row changes one of
  // these totals.
  EXPECT_EQ(recorded("webui_code_search"), std::make_pair(int64_t{3}, int64_t{0}));
  EXPECT_EQ(recorded("webui_document_search"), std::make_pair(int64_t{4}, int64_t{0}));
  // Only GET and POST.
  EXPECT_EQ(serve("DELETE", "/ui/search").status, 405);
  EXPECT_EQ(serve("GET", "/ui/search/code").status, 405);
}

TEST_F(SearchHandlers, TopKAndThresholdDefaultsAndBadValues) {
  // Unusable values fall back to the default, while a top_k above 100 is cut to 100. 99999999999
  // still gives 10, as it is treated as unreadable and not as large. A negative threshold is
  // refused, but 0 and 1.5 pass. %2B is an encoded plus sign, because a bare plus in a form means
  // a blank.
  struct Case {
    std::string fields;
    int topK;
    double threshold;
  } cases[] = {
      {"", 10, 0.4},
      {"&top_k=abc&score_threshold=x", 10, 0.4},
      {"&top_k=0&score_threshold=-0.1", 10, 0.4},
      {"&top_k=-5&score_threshold=0", 10, 0.0},
      {"&top_k=200&score_threshold=1.5", 100, 1.5},  // as many as the backend gives
      {"&top_k=100&score_threshold=0.0", 100, 0.0},
      {"&top_k=-1&score_threshold=0", 10, 0.0},
      {"&top_k=7.5&score_threshold=0.25", 10, 0.25},
      {"&top_k=%2B12&score_threshold=%2B0.5", 12, 0.5},
      {"&top_k=99999999999&score_threshold=1e-1", 10, 0.1},
      {"&top_k=&score_threshold=", 10, 0.4},
      {"&score_threshold=nan", 10, 0.4},
      {"&score_threshold=inf", 10, 0.4},
      {"&score_threshold=1e999", 10, 0.4},
      {"&score_threshold=0.5abc", 10, 0.4},
  };
  for (const auto& c : cases) {
    // The fields begin with their own ampersand, so an empty row posts the query alone.
    post("/ui/search/documents", "query=q" + c.fields);
    const auto request = backend.calls().back().request;
    EXPECT_EQ(request["top_k"], c.topK) << c.fields;
    // Always sent, 0 included: "Broad" (0.0) reaches the backend as no cut, not as left out.
    ASSERT_TRUE(request.contains("score_threshold")) << c.fields;
    EXPECT_DOUBLE_EQ(request["score_threshold"].get<double>(), c.threshold) << c.fields;
  }
}

TEST_F(SearchHandlers, RefusalsAndBackendErrorsAreErrorBoxes) {
  struct Case {
    const char* name;
    // Runs just before the row's post. All rows share one backend and its settings last, so each
    // row that reaches it has to set its own outcome.
    std::function<void()> arrange;
    std::string body;
    std::string message;
    // Whether the backend is reached at all; the form is checked first, so refused input costs no
    // call.
    bool rpc;
  } cases[] = {
      {"blank query", [] {}, "query=+%09+&type=code", "Search query is required", false},
      {"no query", [] {}, "type=code", "Search query is required", false},
      {"broken escape", [] {}, "query=a%zz&type=code", "Invalid form data", false},
      {"failed call",
       [&] {
         backend.SetFailure("SearchCode", grpc::Status(grpc::StatusCode::INTERNAL, "<boom>"));
       },
       "query=q&type=code", "Search failed: rpc error: code = Internal desc = &lt;boom&gt;", true},
      {"error reply",
       [&] {
         auto r = reply("");
         r.set_is_error(true);
         r.set_error("index <locked>");
         backend.SetReply("SearchCode", r);
       },
       "query=q&type=code", "Search error: index &lt;locked&gt;", true},
      {"error reply with only a text",
       [&] {
         // No error text is set here, so the message has to come from the text form that reply()
         // fills in.
         auto r = reply("");
         r.set_is_error(true);
         backend.SetReply("SearchCode", r);
       },
       "query=q&type=code", "Search error: text form", true},
  };
  int64_t failures = 0;
  for (const auto& c : cases) {
    c.arrange();
    const size_t before = backend.calls().size();
    auto res = post("/ui/search", c.body);
    EXPECT_EQ(res.status, 200) << c.name;
    // Looked for in two parts so that attributes on the heading do not matter.
    EXPECT_TRUE(Contains(res.body, "<h3") && Contains(res.body, ">Error</h3>")) << c.name;
    EXPECT_TRUE(Contains(res.body, c.message)) << c.name << "\n" << res.body;
    EXPECT_EQ(backend.calls().size(), before + (c.rpc ? 1 : 0)) << c.name;
    // Refusals count as failed searches just like backend errors, so the number grows by one in
    // each row. Even the row with the broken escape is booked under code search.
    EXPECT_EQ(recorded("webui_code_search").second, ++failures) << c.name;
  }
}

TEST_F(SearchHandlers, ResultsAreParsedEscapedAndMarked) {
  // Five elements, of which the string and the number are skipped. The fourth has the wrong kind
  // of value in three fields, yet it stays a result and its text stands in for the snippet.
  backend.SetReply("SearchDocuments", reply(R"({"results":[
      {"file_name":"a<1>.md","file_path":"/d/a.md","score":0.8766,"language":"","source":"notes",
       "snippet":"<b>Search</b> & APIs for search"},
      "not an object", 7,
      {"file_name":5,"score":"high","snippet":3,"text":"plain search text"},
      {"file_name":"c.md"}
  ]})"));
  auto res = post("/ui/search", "query=search+api&source=+notes+&top_k=5&score_threshold=0.3");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = res.body;
  EXPECT_FALSE(Contains(html, "<!DOCTYPE"));  // a fragment, never wrapped in the shell
  // Counts the three objects kept, not the five elements sent.
  EXPECT_TRUE(Contains(html, "Found <strong>3</strong> results for"));
  EXPECT_TRUE(Contains(html, "a&lt;1&gt;.md"));
  // 0.8766 is 87.66 percent, shown rounded to one decimal.
  EXPECT_TRUE(Contains(html, ">87.7%<"));
  // Matching ignores case but takes whole words: "Search" is marked, "APIs" is not, although it
  // begins with the word "api". The snippet's own tags are escaped and only the marks are real
  // markup.
  EXPECT_TRUE(Contains(
      html,
      R"(&lt;b&gt;<mark class="highlight">Search</mark>&lt;/b&gt; &amp; APIs for <mark class="highlight">search</mark>)"));
  EXPECT_TRUE(Contains(html, R"(plain <mark class="highlight">search</mark> text)"));
  EXPECT_TRUE(
      Contains(html, "scoreThreshold: 0.30, language: &#39;&#39;, source: &#39;notes&#39;"));
  EXPECT_EQ(backend.calls().back().request["source"], "notes");
  EXPECT_EQ(recorded("webui_document_search"), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST(ParseSearchResults, SkipsWhatIsNotAResultAndFallsBackToTheCutText) {
  // 480 letters, a blank and 119 more make 600. The limit of 500 falls among the second letters,
  // so the cut goes back to the blank and 480 letters remain.
  const std::string text600 = std::string(480, 'a') + " " + std::string(119, 'b');
  const std::string solid = std::string(600, 'c');
  struct Case {
    const char* name;
    std::string structured;
    std::vector<std::string> snippets;
  } cases[] = {
      {"no structured object", "", {}},
      {"results not a list", R"({"results":{"a":1}})", {}},
      {"no results key", R"({"total":3})", {}},
      {"strings among objects",
       R"({"results":["x",{"snippet":"one"},null,{"snippet":"two"}]})",
       {"one", "two"}},
      {"text cut at the last blank",
       R"({"results":[{"text":")" + text600 + R"("}]})",
       {std::string(480, 'a') + "..."}},
      {"text without a blank cut at the limit",
       R"({"results":[{"text":")" + solid + R"("}]})",
       {std::string(500, 'c') + "..."}},
      {"a snippet is never cut",
       R"({"results":[{"snippet":")" + solid + R"(","text":"t"}]})",
       {solid}},
      {"neither", R"({"results":[{"snippet":1,"text":false}]})", {""}},
  };
  for (const auto& c : cases) {
    velmo::v1::ToolResponse r;
    // With an empty string the structured part is never set, which is different from an empty
    // object.
    if (!c.structured.empty()) {
      ASSERT_TRUE(
          google::protobuf::util::JsonStringToMessage(c.structured, r.mutable_structured()).ok())
          << c.name;
    }
    auto d = parseSearchResults(r, "q", true);
    EXPECT_EQ(d.Query, "q");
    // The reply never fills this in, not even when it has a "total" of 3; Total itself is the
    // number of results kept.
    EXPECT_EQ(d.TotalIndexed, -1);
    // Has to stop the test, as the loop below indexes Results by the expected count.
    ASSERT_EQ(d.Results.size(), c.snippets.size()) << c.name;
    EXPECT_EQ(d.Total, static_cast<int64_t>(c.snippets.size())) << c.name;
    for (size_t i = 0; i < c.snippets.size(); ++i) {
      EXPECT_EQ(d.Results[i].Snippet, c.snippets[i]) << c.name;
      EXPECT_TRUE(d.Results[i].IsCode);
    }
  }
}

TEST(TruncateSnippet, CutsAtTheLastBlankOrACharacterBoundary) {
  // The limit counts bytes and leaves out the dots. With 9, "one two three" is first cut to "one
  // two t" and then back to the blank at 7. With 5, the cut would split the second two-byte
  // letter, so it moves back to 4. A text exactly as long as the limit stays whole.
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"one two three", 9, "one two..."},
      {" leading", 4, " lea..."},                  // a blank at position 0 does not count
      {"ab\xC3\xA9\xC3\xA9", 5, "ab\xC3\xA9..."},  // never half of "é"
      {"a \xE2\x82\xAC\xE2\x82\xAC", 4, "a..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateSnippet(c.text, c.limit), c.want) << c.text;
}

TEST_F(SearchHandlers, ThePagePreFillsFromItsAddressAndSearchesNothing) {
  // The address uses q where the form field is called query. Values are trimmed, and a type other
  // than exactly "code" shows as documents.
  struct Case {
    std::string target;
    std::string query, type, source;
  } cases[] = {
      {"/ui/search?q=foo&type=code&source=bar", "foo", "code", "bar"},
      {"/ui/search?q=+foo+&type=Code", "foo", "documents", ""},
      {"/ui/search?source=it%27s+a%5Cb", "", "documents", "it&#39;s a\\b"},
      {"/ui/search?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E", "&lt;script&gt;alert(1)&lt;/script&gt;",
       "documents", ""},
      {"/ui/search", "", "documents", ""},
  };
  for (const auto& c : cases) {
    auto res = serve("GET", c.target);
    EXPECT_EQ(res.status, 200) << c.target;
    const std::string& html = res.body;
    EXPECT_TRUE(Contains(html, "<title>Search - Velmo</title>"));
    EXPECT_TRUE(Contains(
        html, R"(name="query" placeholder="Enter your search query..." value=")" + c.query + "\""))
        << c.target;
    // The quotes appear escaped because this script state sits inside an HTML attribute.
    EXPECT_TRUE(Contains(html, "searchType: &#39;" + c.type + "&#39;")) << c.target;
    EXPECT_TRUE(
        Contains(html, R"(name="source" placeholder="Filter by source file or path..." value=")" +
                           c.source + "\""))
        << c.target;
    EXPECT_TRUE(Contains(html, "Enter a query to search"));
    EXPECT_FALSE(Contains(html, "<script>alert"));
  }
  // Opening a prepared address only fills the form; the search waits until the user submits it.
  EXPECT_TRUE(backend.calls().empty());
}

// Every log line, as written.
class LineCapture : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Copies the line, since the view may not outlive the call.
    lines_.emplace_back(line);
    return {};
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SearchHandlers, TheQueryIsLoggedAtDebugLevelOnly) {
  // Both levels send the same request, so the only difference in the log can come from the level.
  for (const char* level : {"info", "debug"}) {
    logging::LogConfig config;
    config.folder = (root / "logs").string();
    config.console = false;
    config.json = false;
    config.level = level;
    auto capture = std::make_shared<LineCapture>();
    auto made = logging::Setup("velmo-go", &config, {capture});
    ASSERT_TRUE(made) << made.error().message;
    // A console of its own with the capturing logger, on a router of its own.
    Console logged{*client, collector, cfg, *made, nullptr, {}};
    http::Router mux;
    ConsoleRoutes routes(mux, logged);
    addSearchRoutes(routes);
    http::Request req;
    req.method = "POST";
    // The request is built by hand and goes straight to the router, so target and path both have
    // to be filled in here.
    req.target = req.path = "/ui/search";
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    // The plus arrives as a blank, so the log is searched for the decoded words.
    req.body = "query=private+diagnosis&source=clinic";
    http::Response res;
    mux.ServeHTTP(req, res);
    const std::string log = capture->all();
    // Present at both levels, which shows that at info the query is left out of a line that was
    // written, not that logging was silent.
    EXPECT_TRUE(Contains(log, "Document search request")) << level;
    EXPECT_TRUE(Contains(log, "clinic")) << level;
    EXPECT_EQ(Contains(log, "private diagnosis"), std::string(level) == "debug") << level << "\n"
                                                                                 << log;
  }
  // The loop ends at debug and the threshold outlives this test, so it is put back for those that
  // follow.
  logging::SetThreshold(logging::Level::Info);
}

}  // namespace
}  // namespace velmo::webui
