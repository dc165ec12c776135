// The documents page's handlers against the fake backend: what reaches the backend from the
// query, paging edges, the htmx fragment, failed listings, the preview, the three deletes, the
// old sources address and the request guard in front of the deletes.
#include "webui/documents/documents_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/text.h"
#include "webui/console_fixture.h"
#include "webui/documents/documents_data.h"
#include "webui/documents/timestamp.h"

namespace velmo::webui {
namespace {

using testing::toolReply;

using velmo::testing::Contains;

// A listing of filtered documents out of total, with one row.
velmo::v1::ToolResponse listingReply(int filtered, int total) {
  // The counts are given apart from the single row, so paging can be tested for 120 documents
  // without building them. The JSON library makes an object of a brace list only when each element
  // is a pair starting with a string: the two source names therefore stay an array, and the extra
  // braces around the row make "documents" an array of one object.
  return toolReply(nlohmann::json{{"total_count", total},
                                  {"filtered_count", filtered},
                                  {"sources", {"alpha", "beta"}},
                                  {"documents",
                                   {{{"file_path", "/kb/a.md"},
                                     {"file_name", "a.md"},
                                     {"source", "alpha"},
                                     {"file_type", "document"},
                                     {"language", "markdown"},
                                     {"chunk_count", 4}}}}}
                       .dump());
}

class DocumentsHandlers : public testing::ConsoleFixture {
 protected:
  // The base builds the backend's client and the console, so it must run before the routes are
  // added. The default replies describe 120 matching documents, three pages of 50, and a test
  // replaces only the reply it is about.
  void SetUp() override {
    ConsoleFixture::SetUp();
    addRoutes([](ConsoleRoutes& r) {
      addFrameRoutes(r);
      addDocumentsRoutes(r);
    });
    backend.SetReply("ListDocuments", listingReply(120, 130));
    backend.SetReply(
        "ListDocumentSources",
        toolReply(R"({"sources":[{"source":"alpha","document_count":100,"chunk_count":400}]})"));
  }

  // The requests of one method in the order they were made, as JSON. The list covers the whole
  // test, so callers take its last entry or compare its length before and after.
  std::vector<nlohmann::json> requests(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& call : backend.calls()) {
      if (call.method == method) out.push_back(call.request);
    }
    return out;
  }

  // Like the listing requests, these figures add up over a test. Before the first request there is
  // no entry, which counts as 0.
  int64_t documentsMetric(bool failed) {
    auto stats = collector.GetAllStats();
    auto it = stats.find("webui_documents");
    if (it == stats.end()) return 0;
    return failed ? it->second.FailedRequests : it->second.TotalRequests;
  }

  // Sends a form unless another type is given, as the bulk delete needs for its JSON.
  http::Response post(const std::string& target, const std::string& body,
                      const std::string& type = "application/x-www-form-urlencoded") {
    return serve("POST", target, {{"Content-Type", type}}, body);
  }
};

TEST_F(DocumentsHandlers, QueryValuesReachTheBackendOnlyAsTheyAreOffered) {
  struct Case {
    const char* query;
    const char* sortBy;
    const char* fileType;
    bool desc;
  } cases[] = {
      {"", "name", "", false},
      {"sort=chunks&dir=desc", "chunks", "", true},
      {"sort=source&type=code", "source", "code", false},
      {"sort=type&type=document&dir=DESC", "type", "document", false},
      {"sort=name%3B%20DROP%20TABLE&type=pdf", "name", "", false},
      {"sort=CHUNKS&type=Code&dir=descending", "name", "", false},
  };
  // Sort, type and direction are matched exactly against the offered values, and the rest falls
  // back: "CHUNKS" sorts by name, "pdf" and "Code" filter nothing, and "DESC" sorts upwards. A
  // made-up sort value thus never gets to the backend.
  for (const auto& c : cases) {
    // The htmx header asks for the table alone, which leaves the sources call out of these passes.
    auto res = serve("GET", std::string("/ui/documents?") + c.query, {{"HX-Request", "true"}});
    EXPECT_EQ(res.status, 200) << c.query;
    auto sent = requests("ListDocuments").back();
    EXPECT_EQ(sent["sort_by"], c.sortBy) << c.query;
    EXPECT_EQ(sent["file_type"], c.fileType) << c.query;
    EXPECT_EQ(sent["sort_desc"], c.desc) << c.query;
    EXPECT_EQ(sent["limit"], 50);
  }
  // Free text is the opposite case: it is decoded once and passed on unchanged, markup and
  // ampersand included, because escaping belongs to the page and not to the search.
  serve("GET", "/ui/documents?q=C%2B%2B%20%3Cb%3E&source=Q%26A%20notes", {{"HX-Request", "true"}});
  auto sent = requests("ListDocuments").back();
  EXPECT_EQ(sent["name_query"], "C++ <b>");
  EXPECT_EQ(sent["source"], "Q&A notes");
}

TEST_F(DocumentsHandlers, PagingEdges) {
  // Offsets are (page - 1) * 50. The largest multiple of 50 up to 2147483647 is 2147483600; the
  // next, 2147483650, would overflow a 32-bit field.
  constexpr int64_t kLastOffset = 2147483600;  // the last page whose offset fits 32 bits
  struct Case {
    const char* page;
    int filtered;
    std::vector<int64_t> offsets;  // every ListDocuments call, in order
    const char* shown;
  } cases[] = {
      {"", 120, {0}, "Showing 1-50 of 120"},
      {"0", 120, {0}, "Showing 1-50 of 120"},
      {"-3", 120, {0}, "Showing 1-50 of 120"},
      {"abc", 120, {0}, "Showing 1-50 of 120"},
      {"2x", 120, {0}, "Showing 1-50 of 120"},
      {"99999999999999999999", 120, {0}, "Showing 1-50 of 120"},
      {"2", 120, {50}, "Showing 51-100 of 120"},
      {"%2B3", 120, {100}, "Showing 101-120 of 120"},
      // Past the end: asked again for the last page, so rows and summary agree.
      {"9", 120, {400, 100}, "Showing 101-120 of 120"},
      {"50000000", 120, {kLastOffset, 100}, "Showing 101-120 of 120"},
      {"3", 0, {100}, "No documents found"},
  };
  // Values that are not a whole positive number in range count as page 1, so "2x" is not read as
  // 2, while "+3" is accepted. Page 9 asks for offset 400, learns that 120 documents make three
  // pages, and asks again for offset 100. With no matches there is no better page to ask for, so
  // one call is enough.
  for (const auto& c : cases) {
    backend.SetReply("ListDocuments", listingReply(c.filtered, 130));
    // Earlier passes have left their requests in the list; only those from this position on belong
    // to the current page.
    const size_t before = requests("ListDocuments").size();
    auto res = serve("GET", std::string("/ui/documents?page=") + c.page, {{"HX-Request", "true"}});
    auto sent = requests("ListDocuments");
    std::vector<int64_t> offsets;
    for (size_t i = before; i < sent.size(); ++i) offsets.push_back(sent[i]["offset"]);
    EXPECT_EQ(offsets, c.offsets) << c.page;
    EXPECT_TRUE(Contains(res.body, c.shown)) << c.page;
  }
}

TEST_F(DocumentsHandlers, HtmxGetsTheTableAloneAndTheWholePageItsTab) {
  auto fragment = serve("GET", "/ui/documents?q=a", {{"HX-Request", "true"}});
  EXPECT_EQ(fragment.status, 200);
  EXPECT_EQ(fragment.get_header_value("Content-Type"), "text/html; charset=utf-8");
  // One address gives two different bodies depending on this request header. Without Vary a cache
  // could answer a full page load with the bare table.
  EXPECT_EQ(fragment.get_header_value("Vary"), "HX-Request");
  EXPECT_FALSE(Contains(fragment.body, "<html"));
  EXPECT_TRUE(Contains(fragment.body, "doc-table"));
  // The table needs no per-source figures, so a filter change costs one backend call and not two.
  EXPECT_TRUE(requests("ListDocumentSources").empty());
  // With the table, the source filter as the listing now gives it, to replace the shown one.
  EXPECT_TRUE(Contains(fragment.body, R"(<select id="doc-source-filter" name="source")"));
  // This attribute makes htmx put the element in place of the one with the same id, outside the
  // target the table goes into.
  EXPECT_TRUE(Contains(fragment.body, R"( hx-swap-oob="true">)"));

  struct Case {
    const char* query;
    const char* tab;
  } cases[] = {{"", "sources"},
               {"q=a", "files"},
               {"source=alpha", "files"},
               {"type=code", "files"},
               {"sort=chunks", "sources"},
               {"page=2", "sources"},
               {"type=pdf", "sources"},
               {"filter=al", "sources"},
               // The address may name the tab itself, whatever it filters.
               {"tab=files", "files"},
               {"tab=sources&q=a", "sources"},
               {"tab=other", "sources"}};
  // Without a valid tab in the address, a search text, a source or an offered type opens the
  // files, since those narrow the file list. "pdf" is not an offered type and does not count;
  // sorting and paging do not either. A named tab wins over all of them, but an unknown one is
  // ignored.
  for (const auto& c : cases) {
    auto page = serve("GET", std::string("/ui/documents?") + c.query);
    EXPECT_EQ(page.status, 200) << c.query;
    EXPECT_TRUE(Contains(page.body, "<title>Documents - Velmo</title>")) << c.query;
    EXPECT_TRUE(Contains(page.body, std::string("{ tab: '") + c.tab + "' }")) << c.query;
  }
  EXPECT_EQ(requests("ListDocumentSources").size(), std::size(cases));
  // The passes above plus the fragment at the start: both forms of the page are recorded under the
  // same name.
  EXPECT_EQ(documentsMetric(false), static_cast<int64_t>(std::size(cases)) + 1);
}

TEST_F(DocumentsHandlers, AFailedListingShowsItsError) {
  struct Case {
    bool callFails;
    bool fragment;
    int status;
    const char* shown;
  } cases[] = {
      {true, false, 500, "Failed to load documents"},
      {true, true, 200, "Failed to load documents"},
      {false, false, 500, "Failed to load documents: Knowledge base unavailable: &lt;key&gt;"},
      {false, true, 200, "Failed to load documents: Knowledge base unavailable: &lt;key&gt;"},
  };
  int failures = 0;
  // The two ways to fail are a call that breaks and a reply that arrives but is flagged as an
  // error; only the second has words of its own, which are shown escaped. The fragment answers 200
  // even then, because htmx by default swaps in no error replies and the message would stay
  // unseen.
  for (const auto& c : cases) {
    if (c.callFails) {
      backend.SetFailure("ListDocuments", grpc::Status(grpc::StatusCode::INTERNAL, "down"));
    } else {
      auto reply = toolReply(R"({"status":"degraded"})", "Knowledge base unavailable: <key>");
      reply.set_is_error(true);
      reply.set_error("Knowledge base unavailable: <key>");
      backend.SetReply("ListDocuments", reply);
    }
    std::map<std::string, std::string> headers;
    if (c.fragment) headers["HX-Request"] = "true";
    auto res = serve("GET", "/ui/documents", headers);
    EXPECT_EQ(res.status, c.status) << c.shown;
    EXPECT_TRUE(Contains(res.body, c.shown)) << res.body;
    // An error must not look like an empty knowledge base, which would invite the user to ingest
    // everything again.
    EXPECT_FALSE(Contains(res.body, "No documents ingested yet"));
    // The expected count rises by one in each pass, so a failure recorded twice or not at all
    // shows up at once.
    EXPECT_EQ(documentsMetric(true), ++failures);
  }
}

// A listing that hangs (a stopped backend takes the connection and never answers) ends at the
// page's own deadline: the page, or the table alone, says the backend is not responding, and
// keeps the source filter shown as it is.
TEST_F(DocumentsHandlers, AHangingListingEndsAtThePagesDeadline) {
  backend.HoldUntilCancelled("ListDocuments");
  // Both forms are tried because the whole page and the table alone build their notice differently
  // around the same message.
  for (bool fragment : {false, true}) {
    std::map<std::string, std::string> headers;
    if (fragment) headers["HX-Request"] = "true";
    auto res = serve("GET", "/ui/documents", headers);
    // Unlike a call that fails with an internal error, a backend that does not respond gives a 200
    // for the whole page too, with the notice in it.
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(Contains(res.body, "The backend service is not responding — see")) << res.body;
    EXPECT_TRUE(Contains(res.body, "code = DeadlineExceeded"));
    EXPECT_FALSE(Contains(res.body, "hx-swap-oob"));
    // The title belongs to the whole page, so it must be there exactly when no fragment was asked
    // for.
    EXPECT_EQ(Contains(res.body, "<title>Documents - Velmo</title>"), !fragment);
  }
  const auto calls = backend.calls();
  ASSERT_FALSE(calls.empty());
  // The call left with the page's 5 s, not the RPCs' general deadline.
  EXPECT_LT(calls.back().deadlineSeconds, 6.0);
}

TEST_F(DocumentsHandlers, FailedSourcesStillGiveThePage) {
  auto isError = toolReply("", "Source listing failed: source: broken");
  isError.set_is_error(true);
  // First the call itself breaks, then it succeeds with a reply flagged as an error. Both must end
  // the same way: zero totals and an empty source list, with the documents still shown.
  for (int failure = 0; failure < 2; ++failure) {
    if (failure == 0) {
      backend.SetFailure("ListDocumentSources", grpc::Status(grpc::StatusCode::INTERNAL, "down"));
    } else {
      backend.SetReply("ListDocumentSources", isError);
    }
    auto res = serve("GET", "/ui/documents");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(Contains(res.body, R"(Total Sources</div><div class="stat-value">0</div>)"));
    EXPECT_TRUE(Contains(res.body, R"(Total Chunks</div><div class="stat-value">0</div>)"));
    EXPECT_TRUE(Contains(res.body, "No sources found"));
    EXPECT_TRUE(Contains(res.body, "a.md"));
  }
}

// The totals refresh themselves after a delete; a backend that gives no sources leaves the
// figures shown (204: htmx swaps nothing) instead of turning them into zeros.
TEST_F(DocumentsHandlers, TheTotalsAloneForTheirRefresh) {
  auto page = serve("GET", "/ui/documents");
  // The element fetches its own replacement and is swapped out whole. The reply must therefore
  // open with this same tag, or the totals would refresh once and then never again.
  const std::string refresh =
      R"(<div class="sources-stats-grid" id="documents-stats" hx-get="/ui/documents/stats" hx-trigger="documents-refresh from:body" hx-swap="outerHTML">)";
  EXPECT_TRUE(Contains(page.body, refresh));

  backend.SetReply(
      "ListDocumentSources",
      toolReply(
          R"({"sources":[{"source":"alpha","document_count":99,"chunk_count":1396},{"source":"beta","document_count":1,"chunk_count":2}]})"));
  auto stats = serve("GET", "/ui/documents/stats", {{"HX-Request", "true"}});
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.get_header_value("Cache-Control"), "no-store");
  // The tag must stand at the very start, give or take a few blanks. A missing tag fails too,
  // because find then returns the largest possible value.
  EXPECT_TRUE(stats.body.find(refresh) < 4) << stats.body;
  EXPECT_FALSE(Contains(stats.body, "<html"));
  EXPECT_TRUE(Contains(stats.body, R"(Total Sources</div><div class="stat-value">2</div>)"));
  EXPECT_TRUE(Contains(stats.body, R"(Total Documents</div><div class="stat-value">100</div>)"));
  // The sum over both sources, 1396 + 2, with its thousands separated.
  EXPECT_TRUE(Contains(stats.body, R"(Total Chunks</div><div class="stat-value">1,398</div>)"));

  auto isError = toolReply("", "Source listing failed");
  isError.set_is_error(true);
  backend.SetReply("ListDocumentSources", isError);
  // Both kinds of failure give 204, the flagged reply here and the broken call below. Answering
  // with zeros would replace correct figures by wrong ones.
  EXPECT_EQ(serve("GET", "/ui/documents/stats").status, 204);
  backend.SetFailure("ListDocumentSources", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto down = serve("GET", "/ui/documents/stats");
  EXPECT_EQ(down.status, 204);
  EXPECT_EQ(down.body, "");
}

TEST(DocumentsData, ListingsBecomeRecords) {
  DocumentsQuery q;
  // A page beyond the end on purpose, so that the parser has to bring it back into range.
  q.page = 7;
  // A null reply stands for a listing that never came: it gives one empty page, so the paging
  // still has a valid range.
  auto d = parseDocumentsData(nullptr, q);
  EXPECT_EQ(d.TotalPages, 1);
  EXPECT_TRUE(d.Documents.empty());

  auto reply = toolReply(
      R"({"total_count":130,"filtered_count":120,"sources":["a",3,"b"],"documents":[1,{"file_path":"/p","chunk_count":"9","language":5},{"file_name":"n"}]})");
  // Elements of the wrong kind are skipped, the 3 among the sources and the 1 among the documents,
  // while a document with bad fields stays and loses only those: the count "9" is text and becomes
  // 0. 120 matches at 50 a page make three pages, so page 7 becomes 3.
  d = parseDocumentsData(&reply, q);
  EXPECT_EQ(d.TotalPages, 3);
  EXPECT_EQ(d.CurrentPage, 3);
  EXPECT_EQ(d.Sources, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(d.Documents.size(), 2u);
  EXPECT_EQ(d.Documents[0].FilePath, "/p");
  EXPECT_EQ(d.Documents[0].ChunkCount, 0);
  EXPECT_EQ(d.Documents[0].Language, "");
  EXPECT_EQ(d.Documents[1].FileName, "n");

  auto negative = toolReply(R"({"total_count":-5,"filtered_count":-1})");
  // Negative counts are treated as 0, and the current page never falls below 1.
  d = parseDocumentsData(&negative, q);
  EXPECT_EQ(d.FilteredCount, 0);
  EXPECT_EQ(d.CurrentPage, 1);
}

TEST(DocumentsData, SourcesFromEitherKeyOrFromTheText) {
  // Each figure may come under either of two keys. The second entry has a number as "source", so
  // its "name" is used. The third has no name and is not listed, but its figures count: 2 + 3 + 10
  // = 15 documents and 5 + 7 + 20 = 32 chunks. The plain "x" is ignored.
  auto s = parseSourcesData(toolReply(
      R"({"sources":[{"source":"alpha","document_count":2,"chunk_count":5,"last_ingested":"not a time"},{"name":"beta","doc_count":3,"chunks":7,"source":4},{"document_count":10,"chunk_count":20},"x"]})"));
  ASSERT_EQ(s.Sources.size(), 2u);
  EXPECT_EQ(s.Sources[0].Name, "alpha");
  EXPECT_EQ(s.Sources[0].LastIngested, "not a time");
  EXPECT_EQ(s.Sources[1].Name, "beta");
  EXPECT_EQ(s.Sources[1].DocCount, 3);
  EXPECT_EQ(s.Sources[1].ChunkCount, 7);
  EXPECT_EQ(s.TotalDocs, 15);
  EXPECT_EQ(s.TotalChunks, 32);

  // No entry has a name, so the names are read from the text while the total still comes from the
  // structured part. A line needs "source:" in either case, after an optional dash; a second colon
  // ends the name, and a blank name is dropped.
  auto text = parseSourcesData(toolReply(
      R"({"sources":[{"document_count":1}]})",
      "Sources found\nSource: alpha\n- source: beta : extra\nnothing here: x\nsource:   \n"));
  ASSERT_EQ(text.Sources.size(), 2u);
  EXPECT_EQ(text.Sources[0].Name, "alpha");
  EXPECT_EQ(text.Sources[1].Name, "beta");
  EXPECT_EQ(text.TotalDocs, 1);
}

TEST(Timestamps, RelativeAgesAndDates) {
  using namespace std::chrono;
  // 2024-03-15T12:00:00Z
  const auto now = sys_days{year{2024} / 3 / 15} + hours{12};
  // The current time is passed in, so the ages do not depend on when the test runs. A time without
  // a zone is taken as UTC, and one with an offset is converted for the age: 13:00+02:00 is 11:00
  // UTC, one hour ago.
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"2024-03-15T11:59:01Z", "just now"},
      {"2024-03-15T12:00:30Z", "just now"},  // a moment in the future
      {"2024-03-15T11:59:00Z", "1 minute ago"},
      {"2024-03-15T11:14:59.5Z", "45 minutes ago"},
      {"2024-03-15T11:15:00.123456Z", "44 minutes ago"},  // the fraction counts
      {"2024-03-15T10:30:00", "1 hour ago"},
      {"2024-03-15 02:00:00", "10 hours ago"},
      {"2024-03-15T13:00:00+02:00", "1 hour ago"},
      {"2024-03-13T13:00:00Z", "1 day ago"},
      {"2024-03-08T12:00:00Z", "1 week ago"},
      {"2024-02-22T12:00:00Z", "3 weeks ago"},
      {"2024-02-14T12:00:00Z", "Feb 14, 2024"},
      {"2024-02-01T23:30:00-05:00", "Feb 1, 2024"},  // the date in its own zone
      {"Thu, 01 Feb 2024 10:00:00 GMT", "Feb 1, 2024"},
      {"Fri, 15 Mar 2024 11:00:00.5 UTC", "59 minutes ago"},
      {"2024-02-30T12:00:00Z", "2024-02-30T12:00:00Z"},
      {"yesterday", "yesterday"},
      {"", ""},
  };
  // Ages are cut to the unit: 11:14:59.5 is 45 minutes and half a second ago, but 11:15:00.123456
  // falls just short of 45 and gives 44. 22 days are 3 weeks, while at 30 days the date is shown
  // instead. Text that is no valid time, such as 30 February, comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.text, now), c.want) << c.text;
}

TEST_F(DocumentsHandlers, PreviewAnswersForExactlyTheNamedDocument) {
  // The two bytes of the accented letter are the 2000th and 2001st. A plain cut at 2000 bytes
  // would split it and leave invalid UTF-8, so the preview has to end before it, after 1999
  // letters.
  const std::string longText = std::string(1999, 'a') + "\xC3\xA9" + std::string(600, 'b');
  struct Case {
    const char* name;
    std::string results;  // the search reply's "results", as JSON
    nlohmann::json want;  // the fields that must come back
  } cases[] = {
      {"document",
       R"([{"file_path":"/kb/a b.md","text":"<h1> & more","source":"alpha","file_type":"document","language":"markdown"}])",
       {{"content", "<h1> & more"},
        {"chunks", 1},
        {"source", "alpha"},
        {"file_type", "document"},
        {"language", "markdown"}}},
      {"code file",
       R"([{"file_path":"/kb/a b.md","text":"def f(): pass","source":"beta","file_type":"code","language":"python"}])",
       {{"content", "def f(): pass"}, {"file_type", "code"}, {"language", "python"}}},
      {"another file's hit",
       R"([{"file_path":"/kb/other.md","text":"secret of another file","source":"alpha"}])",
       {{"content", "No preview available"}, {"chunks", 0}, {"source", ""}}},
      {"no text",
       R"([{"file_path":"/kb/a b.md","source":"alpha"}])",
       {{"content", "No preview available"}, {"chunks", 1}, {"source", "alpha"}}},
      {"long text",
       R"([{"file_path":"/kb/a b.md","text":")" + longText + R"("}])",
       {{"content", std::string(1999, 'a') + "..."}}},
      {"nothing found", "[]", {{"content", "No preview available"}, {"chunks", 0}}},
  };
  // The path is only a search query, so the best hit may belong to another file. The handler must
  // compare the hit's path and show nothing of a different one. A hit for the right file without
  // text still counts as one chunk.
  for (const auto& c : cases) {
    backend.SetReply("SearchDocuments", toolReply(R"({"results":)" + c.results + "}"));
    auto res = serve("GET", "/ui/documents/preview?file_path=%2Fkb%2Fa%20b.md");
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    ASSERT_TRUE(res.body.ends_with("}\n")) << c.name;
    // No raw angle bracket may be in the body, even where the text has "<h1>": it must be sent as
    // a JSON escape, which the parser below turns back into the original.
    EXPECT_FALSE(Contains(res.body, "<")) << c.name;
    auto got = nlohmann::json::parse(res.body);
    EXPECT_EQ(got["file_path"], "/kb/a b.md");
    // Only the fields a case names are compared, so a case may leave out what it is not about.
    for (auto& [key, value] : c.want.items()) EXPECT_EQ(got[key], value) << c.name << " " << key;
  }
  auto sent = requests("SearchDocuments").back();
  EXPECT_EQ(sent["query"], "/kb/a b.md");
  // One hit is enough for a preview, and the threshold of 0 keeps a weak match from being filtered
  // out before its path is compared.
  EXPECT_EQ(sent["top_k"], 1);
  EXPECT_EQ(sent["score_threshold"], 0);
  EXPECT_LE(backend.calls().back().deadlineSeconds, 15);

  backend.SetFailure("SearchDocuments", grpc::Status(grpc::StatusCode::INTERNAL, "down"));
  auto failed = serve("GET", "/ui/documents/preview?file_path=%2Fkb%2Fa.md");
  // A failed search gives the same set of fields as an empty one, so the page's script needs no
  // separate path for it.
  EXPECT_EQ(
      failed.body,
      R"({"chunks":0,"content":"No preview available","file_path":"/kb/a.md","file_type":"","language":"","source":""})"
      "\n");

  auto missing = serve("GET", "/ui/documents/preview");
  // A missing parameter is the caller's mistake and gets an error, unlike a search that finds
  // nothing.
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"file_path parameter required"})");
}

TEST_F(DocumentsHandlers, SingleDeletes) {
  auto isError = toolReply("", "Source not found: <x>");
  isError.set_is_error(true);
  struct Case {
    const char* target;
    const char* body;
    int mode;  // 0 reply ok, 1 call fails, 2 reply flags an error
    int status;
    const char* shown;
    const char* header;  // set only on success
  } cases[] = {
      {"/ui/sources/delete", "", 0, 400,
       R"(<span class="apply-result apply-err">Source name is required</span>)", "HX-Refresh"},
      {"/ui/sources/delete", "source=alpha", 1, 500,
       "Error: rpc error: code = Internal desc = down", "HX-Refresh"},
      {"/ui/sources/delete", "source=alpha", 2, 500, "Source not found: &lt;x&gt;", "HX-Refresh"},
      {"/ui/sources/delete", "source=alpha", 0, 200,
       R"(<span class="apply-result apply-ok">Source deleted successfully</span>)", "HX-Refresh"},
      {"/ui/documents/delete", "", 0, 400, "File path is required", "HX-Trigger"},
      {"/ui/documents/delete", "file_path=%2Fkb%2Fa.md", 1, 500,
       "Error: rpc error: code = Internal desc = down", "HX-Trigger"},
      {"/ui/documents/delete", "file_path=%2Fkb%2Fa.md", 2, 500, "Source not found: &lt;x&gt;",
       "HX-Trigger"},
      {"/ui/documents/delete", "file_path=%2Fkb%2Fa.md", 0, 200,
       R"(<span class="apply-result apply-ok">Document deleted successfully</span>)", "HX-Trigger"},
  };
  // The cases without a field have a backend ready to say yes, so their 400 comes from the
  // handler's own check. The other two failures give 500 with their reason: the call's status
  // text, or the backend's words, escaped.
  for (const auto& c : cases) {
    // The same table drives two routes, so the backend method to prepare follows from the address.
    const std::string method =
        std::string(c.target) == "/ui/sources/delete" ? "DeleteSource" : "DeleteDocument";
    if (c.mode == 1) {
      backend.SetFailure(method, grpc::Status(grpc::StatusCode::INTERNAL, "down"));
    } else {
      backend.SetReply(method, c.mode == 2 ? isError : toolReply("", "done"));
    }
    auto res = post(c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.body << " " << c.mode;
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(Contains(res.body, c.shown)) << res.body;
    // The header makes the page reload or refresh its lists, so it must be missing after a
    // failure; otherwise the reload would wipe out the error message.
    EXPECT_EQ(res.has_header(c.header), c.status == 200) << c.target;
  }
  // Each key of this JSON is an event htmx raises in the page. "documents-refresh" is the one the
  // totals listen for, so renaming it here alone would stop them from updating. Deleting a source
  // reloads the whole page instead.
  EXPECT_EQ(
      post("/ui/documents/delete", "file_path=%2Fkb%2Fa.md").get_header_value("HX-Trigger"),
      R"({"documents-refresh":"","showToast":{"type":"success","message":"Document deleted"}})");
  EXPECT_EQ(post("/ui/sources/delete", "source=alpha").get_header_value("HX-Refresh"), "true");
  EXPECT_LE(backend.calls().back().deadlineSeconds, 30);

  // A source deleted while it was being ingested: the backend's words say what was stopped and
  // what remains; without a stopped ingestion the plain words stand.
  const std::string stoppedText =
      "Deleted source 'alpha': 2 documents, 2 chunks. It was being ingested (job j-1): that "
      "ingestion was stopped first. Nothing of the source remains.";
  for (const auto& [structured, shown] : std::vector<std::pair<std::string, std::string>>{
           {R"({"stopped_jobs":["j-1"],"documents_remaining":0})",
            "Deleted source &#39;alpha&#39;: 2 documents, 2 chunks. It was being ingested (job "
            "j-1): that ingestion was stopped first. Nothing of the source remains."},
           {R"({"stopped_jobs":[],"documents_remaining":0})", "Source deleted successfully"}}) {
    // Both passes send the same text and differ only in the list of stopped jobs, so it is this
    // list that decides which words are shown.
    backend.SetReply("DeleteSource", toolReply(structured, stoppedText));
    auto res = post("/ui/sources/delete", "source=alpha");
    EXPECT_EQ(res.status, 200);
    // Matching up to the closing tag shows that the message is the whole text, with nothing added
    // after it.
    EXPECT_TRUE(Contains(res.body, "apply-ok\">" + shown + "</span>")) << res.body;
  }

  // The body's field wins over the query's; only "true" deletes the files too.
  for (const auto& [body, files] :
       std::vector<std::pair<std::string, bool>>{{"source=body&delete_files=true", true},
                                                 {"source=body&delete_files=TRUE", false},
                                                 {"source=body", false}}) {
    // The address names another source in every pass, so a handler that looked at the query first
    // would delete the wrong one. Removing files takes the exact word "true"; "TRUE" leaves them
    // alone.
    post("/ui/sources/delete?source=query", body);
    auto sent = requests("DeleteSource").back();
    EXPECT_EQ(sent["source"], "body");
    EXPECT_EQ(sent["delete_files"], files) << body;
  }
  // With no body at all the query is still used.
  serve("POST", "/ui/sources/delete?source=only-query");
  EXPECT_EQ(requests("DeleteSource").back()["source"], "only-query");
}

TEST_F(DocumentsHandlers, BulkDeleteCountsWhatWasDeleted) {
  // "/kb/gone" is not found, "/kb/down" fails the call; the others are deleted.
  backend.SetResponder("DeleteDocument",
                       [](const nlohmann::json& req, velmo::v1::ToolResponse* out) {
                         // Ends as a failed call, while the next branch succeeds with a reply
                         // flagged as an error. Neither counts as deleted, and neither may stop
                         // the paths that come after it.
                         if (req["file_path"] == "/kb/down")
                           return grpc::Status(grpc::StatusCode::INTERNAL, "broken");
                         if (req["file_path"] == "/kb/gone") {
                           out->set_is_error(true);
                           out->set_text("Document not found: /kb/gone");
                         }
                         return grpc::Status::OK;
                       });
  struct Case {
    const char* type;
    std::string body;
    int status;
    const char* answer;
    // How many deletes must have reached the backend. For a refused body this is 0: a list with
    // one bad element deletes nothing, not even the good paths before it.
    size_t calls;
  } cases[] = {
      {"application/json", R"({"file_paths":["/kb/a","/kb/gone","/kb/down","/kb/b"]})", 200,
       R"({"deleted":2,"total":4})", 4},
      {"application/json; charset=utf-8", R"({"file_paths":[],"other":1})", 200,
       R"({"deleted":0,"total":0})", 0},
      {"Application/JSON", R"({"file_paths":["/kb/a"]})", 200, R"({"deleted":1,"total":1})", 1},
      {"application/json", "{}", 200, R"({"deleted":0,"total":0})", 0},
      {"application/json", "not json", 400, R"({"error":"invalid request body"})", 0},
      {"application/json", R"({"file_paths":"/kb/a"})", 400, R"({"error":"invalid request body"})",
       0},
      {"application/json", R"({"file_paths":["/kb/a",3]})", 400,
       R"({"error":"invalid request body"})", 0},
      {"application/json", R"(["/kb/a"])", 400, R"({"error":"invalid request body"})", 0},
      // Nested past the bound of every JSON body: refused, not built.
      {"application/json",
       R"({"file_paths":["/kb/a"],"x":)" + std::string(200, '[') + std::string(200, ']') + "}", 400,
       R"({"error":"invalid request body"})", 0},
      {"application/json",
       R"({"file_paths":["/kb/a"],"x":)" + std::string(120, '[') + std::string(120, ']') + "}", 200,
       R"({"deleted":1,"total":1})", 1},
      {"text/plain", R"({"file_paths":["/kb/a"]})", 415,
       R"({"error":"content type must be application/json"})", 0},
      {"application/x-www-form-urlencoded", "file_paths=%2Fkb%2Fa", 415,
       R"({"error":"content type must be application/json"})", 0},
  };
  // The content type is compared without regard to case or parameters. A missing or empty list is
  // valid and deletes nothing. Unknown fields are ignored but still count for the nesting bound:
  // 120 levels inside the object pass, 200 are refused.
  for (const auto& c : cases) {
    const size_t before = requests("DeleteDocument").size();
    auto res = post("/ui/documents/bulk-delete", c.body, c.type);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.answer) << c.body;
    EXPECT_EQ(requests("DeleteDocument").size() - before, c.calls) << c.body;
  }
  // The first four requests come from the first case, whose paths were sent in the order given.
  // That the fourth is "/kb/b" shows the loop went on after both failures.
  auto sent = requests("DeleteDocument");
  EXPECT_EQ(sent[0]["file_path"], "/kb/a");
  EXPECT_EQ(sent[3]["file_path"], "/kb/b");
}

TEST_F(DocumentsHandlers, TheOldSourcesAddressKeepsItsQuery) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/ui/sources", "/ui/documents"},
      {"/ui/sources?", "/ui/documents"},
      {"/ui/sources?filter=C%2B%2B%20notes", "/ui/documents?filter=C%2B%2B%20notes"},
      {"/ui/sources?filter=a b\r\nX-Bad: 1", "/ui/documents?filter=a%20b%0D%0AX-Bad:%201"},
  };
  // What is already encoded stays as it is and is not encoded twice, and a bare question mark is
  // dropped. Raw blanks and line breaks are encoded, because a line break copied into Location
  // would end the header and start a new one.
  for (const auto& c : cases) {
    auto res = serve("GET", c.target);
    EXPECT_EQ(res.status, 302) << c.target;
    EXPECT_EQ(res.get_header_value("Location"), c.location) << c.target;
  }
}

TEST_F(DocumentsHandlers, ForeignPagesCannotDelete) {
  for (const char* target :
       {"/ui/sources/delete", "/ui/documents/delete", "/ui/documents/bulk-delete"}) {
    // The page's origin differs from the host the request goes to, so each delete must be refused
    // although the JSON body is valid for the bulk delete.
    auto res = serve("POST", target,
                     {{"Origin", "http://evil.example"},
                      {"Host", "127.0.0.1:3235"},
                      {"Content-Type", "application/json"}},
                     R"({"file_paths":["/kb/a"]})");
    EXPECT_EQ(res.status, 403) << target;
  }
  // No call at all was made, so the guard refuses the request before the handler runs and not
  // after the delete.
  EXPECT_TRUE(backend.calls().empty());
}

}  // namespace
}  // namespace velmo::webui
