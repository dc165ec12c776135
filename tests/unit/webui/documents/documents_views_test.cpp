// The documents page's views: pager arithmetic, filter addresses, the table's summary, empty
// states and pager, source cards, and that names from the index never reach the page raw.
#include <gtest/gtest.h>

#include <string>

#include "support/text.h"
#include "webui/documents/documents_view.h"

namespace velmo::webui::views {
namespace {

using velmo::testing::Contains;

// Gives a test the finished markup of the table for one page of data, so checks can be plain
// substring searches on the returned string.
std::string table(const DocumentsPageData& d) {
  Html w;
  DocumentsTable(w, d);
  return std::move(w).str();
}

// Builds page data whose counts are set apart from its rows: listing(51, 60, 1) claims 51 matches
// but holds a single row. That keeps pager tests small, and rows = 0 leaves room for rows a test
// adds itself.
DocumentsPageData listing(int64_t filtered, int64_t total, int64_t page, int rows = 1) {
  DocumentsPageData d;
  d.FilteredCount = filtered;
  d.TotalCount = total;
  d.CurrentPage = page;
  // Rounds up at 50 documents a page: 50 gives 99 / 50 = 1, 51 gives 100 / 50 = 2, 120 gives 169 /
  // 50 = 3. With no matches it is still one page, not zero.
  d.TotalPages = filtered > 0 ? (filtered + 49) / 50 : 1;
  for (int i = 0; i < rows; ++i) {
    // The fields are filled by position: path, title, source, file type, language, chunk count.
    // Reordering the struct's members would shift these values.
    d.Documents.push_back({"/kb/f" + std::to_string(i) + ".md", "f" + std::to_string(i) + ".md",
                           "alpha", "document", "markdown", 3});
  }
  return d;
}

// In the expected lists -1 marks a gap. Seven pages are listed in full; with ten, the range keeps
// the first page, the last page and the current page's neighbours. Page 4 of 10 gets a gap even
// though it hides only page 2, while page 3 joins up with page 1 and needs none on the left.
TEST(DocumentsViews, PaginationRange) {
  struct Case {
    int64_t current, total;
    std::vector<int64_t> want;
  } cases[] = {
      {1, 1, {1}},
      {3, 7, {1, 2, 3, 4, 5, 6, 7}},
      {1, 10, {1, 2, -1, 10}},
      {3, 10, {1, 2, 3, 4, -1, 10}},
      {4, 10, {1, -1, 3, 4, 5, -1, 10}},
      {8, 10, {1, -1, 7, 8, 9, 10}},
      {10, 10, {1, -1, 9, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paginationRange(c.current, c.total), c.want) << c.current << "/" << c.total;
  }
}

// Parameters come in a fixed order, and those at their default are left out: empty filters,
// sorting by name, ascending order. A space becomes %20 and a literal plus %2B, so the two stay
// distinct. The accented letter is encoded as its two UTF-8 bytes.
TEST(DocumentsViews, FilterAddressesEncodeEveryReservedCharacter) {
  struct Case {
    const char* query;
    const char* source;
    const char* type;
    const char* sort;
    bool desc;
    const char* want;
  } cases[] = {
      {"", "a b", "code", "name", true, "/ui/documents?page=2&source=a%20b&type=code&dir=desc"},
      {"C++ notes", "", "", "", false, "/ui/documents?page=2&q=C%2B%2B%20notes"},
      {"100%", "Q&A/2024?x=#", "", "chunks", false,
       "/ui/documents?page=2&q=100%25&source=Q%26A%2F2024%3Fx%3D%23&sort=chunks"},
      {"é", "", "document", "type", true,
       "/ui/documents?page=2&q=%C3%A9&type=document&sort=type&dir=desc"},
  };
  for (const auto& c : cases) {
    DocumentsPageData d;
    d.Query = c.query;
    d.Source = c.source;
    d.FileType = c.type;
    d.SortBy = c.sort;
    d.SortDesc = c.desc;
    EXPECT_EQ(documentsFilterURL(2, d), c.want) << c.query;
  }
}

TEST(DocumentsViews, TruncationCountsBytesAndNeverSplitsACharacter) {
  const std::string forty(40, 'x');
  // The limit is inclusive: 40 bytes pass unchanged, while 41 are cut to 37 so that the three dots
  // bring the result back to 40.
  EXPECT_EQ(truncateSourceName(forty, 40), forty);
  EXPECT_EQ(truncateSourceName(forty + "y", 40), std::string(37, 'x') + "...");
  // "é" takes bytes 37 and 38: the cut backs off before it.
  const std::string accented = std::string(36, 'a') + "\xC3\xA9" + "bbbb";
  // The input is 36 + 2 + 4 = 42 bytes. Keeping 37 would leave half of the two-byte letter, so 36
  // are kept and the result is 39 bytes long. The input's letter is a literal of its own because a
  // hex escape would swallow the b's after it as further digits.
  EXPECT_EQ(truncateSourceName(accented, 40), std::string(36, 'a') + "...");
}

TEST(DocumentsViews, TypeLabelsAndBadges) {
  // A language replaces the label only for code; a document stays "Document" whatever its language
  // says. An empty type gets the document badge.
  EXPECT_EQ(docTypeLabel({.FileType = "code"}), "Code");
  EXPECT_EQ(docTypeLabel({.FileType = "code", .Language = "python"}), "python");
  EXPECT_EQ(docTypeLabel({.FileType = "document", .Language = "pdf"}), "Document");
  EXPECT_EQ(docTypeBadgeClass("code"), "doc-type-code");
  EXPECT_EQ(docTypeBadgeClass(""), "doc-type-document");
}

TEST(DocumentsViews, SummaryAndPagerAtThePagingEdges) {
  // Page 3 starts at 2 * 50 + 1 = 101 and ends at the match count, 120, rather than at 150. The
  // "<" in the first check proves the sentence stops there, with no filter note behind it.
  auto last = table(listing(120, 120, 3, 20));
  EXPECT_TRUE(Contains(last, "Showing 101-120 of 120 documents <"));
  EXPECT_FALSE(Contains(last, "(filtered from"));
  EXPECT_TRUE(Contains(last, R"(href="/ui/documents?page=2")"));  // Prev
  EXPECT_TRUE(Contains(last, R"(href="/ui/documents?page=1")"));
  EXPECT_TRUE(
      Contains(last, R"(<span class="doc-page-btn doc-page-active" aria-current="page">3</span>)"));
  EXPECT_TRUE(
      Contains(last, R"(<span class="doc-page-btn doc-page-disabled">Next &raquo;</span>)"));
  EXPECT_FALSE(Contains(last, "page=4"));

  // One row is rendered, yet the summary says 1-50: the range comes from the page number and the
  // match count, not from the rows. The filter note appears because 51 differs from the total of
  // 60.
  auto first = table(listing(51, 60, 1));
  EXPECT_TRUE(
      Contains(first,
               "Showing 1-50 of 51 documents <span class=\"doc-summary-filtered\">(filtered "
               "from 60)</span>"));
  EXPECT_TRUE(
      Contains(first, R"(<span class="doc-page-btn doc-page-disabled">&laquo; Prev</span>)"));
  EXPECT_TRUE(Contains(first, R"(href="/ui/documents?page=2")"));

  // Exactly 50 matches fill one page, so no pager is drawn at all.
  EXPECT_FALSE(Contains(table(listing(50, 50, 1)), "doc-pagination"));
}

TEST(DocumentsViews, EmptyStatesTellNoMatchFromAnEmptyIndex) {
  // Both empty states have zero matches; the total decides between them. Here 12 documents exist,
  // so the filters are to blame and the page offers to clear them.
  auto none = table(listing(0, 12, 1, 0));
  EXPECT_TRUE(Contains(none, "No documents found"));
  EXPECT_TRUE(Contains(none, "No documents match your filters"));
  EXPECT_TRUE(Contains(none, "12 documents are indexed but none match the current filters."));
  EXPECT_TRUE(Contains(none, "Clear Filters"));
  EXPECT_FALSE(Contains(none, "<table"));

  auto empty = table(listing(0, 0, 1, 0));
  EXPECT_TRUE(Contains(empty, "No documents ingested yet"));
  EXPECT_TRUE(Contains(empty, R"(href="/ui/ingest")"));

  // The counts are the same as for an empty index, so the error has to win over that state;
  // otherwise a failed load would read as if nothing had been ingested.
  auto failed = listing(0, 0, 1, 0);
  failed.Error = "Failed to load documents: <index locked>";
  auto error = table(failed);
  EXPECT_TRUE(Contains(error, "Failed to load documents: &lt;index locked&gt;"));
  EXPECT_FALSE(Contains(error, "No documents ingested yet"));
}

TEST(DocumentsViews, NamesFromTheIndexAreTextInMarkupAndInScriptArguments) {
  DocumentsPageData d = listing(1, 1, 1, 0);
  // Quotes, a backslash, a line break, markup and a percent sign: all legal in Linux names.
  d.Documents.push_back({"/kb/<b>x</b>/a'b\\c\n\"d\" & 100%.md", "a'b\\c\n\"d\" & <b>100%</b>.md",
                         "Q&A <i>", "code", "", 7});
  auto html = table(d);
  EXPECT_FALSE(Contains(html, "<b>"));
  EXPECT_FALSE(Contains(html, "<i>"));
  EXPECT_TRUE(Contains(html, "&lt;b&gt;100%&lt;/b&gt;.md</a>"));
  // The script arguments: quotes and backslash escaped for the script, no raw line break, then
  // HTML-escaped inside the attribute.
  EXPECT_TRUE(Contains(
      html,
      R"(openPreview('/kb/\u003Cb\u003Ex\u003C/b\u003E/a\&#39;b\\c\n\&#34;d\&#34; \u0026 100%.md')"));
  EXPECT_TRUE(Contains(html, R"(, 7)"));
  for (const char* handler : {"@click.prevent=\"openPreview(", "@click=\"askDelete("}) {
    const auto start = html.find(handler);
    ASSERT_NE(start, std::string::npos) << handler;
    // Offset 16 lies past the attribute's opening quote for both handlers: it is at offset 15 in
    // the first and 7 in the second. Quotes inside the names are entities by now, so the next
    // plain quote closes the attribute.
    const auto value = html.substr(start, html.find('"', start + 16) - start);
    EXPECT_EQ(value.find('\n'), std::string::npos) << value;
  }
  // The same source name needs percent encoding here, because it is part of an address.
  EXPECT_TRUE(Contains(html, R"(href="/ui/documents?source=Q%26A%20%3Ci%3E")"));
  EXPECT_TRUE(Contains(html, "Code</span>"));
}

TEST(DocumentsViews, SourceFilterOptions) {
  DocumentsPageData d;
  // At 41 bytes the name is one over the limit, so its label is shortened while the option's value
  // keeps the full name, which the filter has to match.
  d.Sources = {"alpha", std::string(41, 's')};
  d.Source = "not-listed";
  Html w;
  DocumentsFilesTab(w, d);
  auto html = std::move(w).str();
  EXPECT_FALSE(Contains(html, "selected>alpha"));
  EXPECT_TRUE(Contains(html, "<option value=\"" + std::string(41, 's') + "\">" +
                                 std::string(37, 's') + "...</option>"));
  EXPECT_TRUE(Contains(html, R"(<option value="" selected>All Types</option>)"));
  EXPECT_TRUE(Contains(html, R"(<option value="name" selected>Sort: Name</option>)"));
  EXPECT_TRUE(Contains(html, R"(name="dir" class="doc-filter" value="asc")"));

  d.Source = "alpha";
  d.FileType = "code";
  d.SortBy = "chunks";
  d.SortDesc = true;
  // A second writer keeps the first rendering out of the string checked below.
  Html w2;
  DocumentsFilesTab(w2, d);
  html = std::move(w2).str();
  EXPECT_TRUE(Contains(html, R"(<option value="alpha" selected>alpha</option>)"));
  EXPECT_TRUE(Contains(html, R"(<option value="code" selected>Code</option>)"));
  EXPECT_TRUE(Contains(html, R"(<option value="chunks" selected>Sort: Chunks</option>)"));
  EXPECT_TRUE(Contains(html, R"(value="desc")"));
  // The raw string needs a custom delimiter because the text itself contains a parenthesis
  // followed by a quote, which would end a plain one early.
  EXPECT_TRUE(Contains(html, R"~(title="Sort descending (click to toggle)")~"));
}

TEST(DocumentsViews, SourceCards) {
  // The values are name, documents, chunks, relative time and timestamp. The counts sit on both
  // sides of the thousands separator, 999 and 1,000, and include zero and one for the plural.
  std::vector<SourceInfo> sources = {
      {"Q&A notes/2024", 999, 1000, "2 hours ago", "2024-01-01T00:00:00Z"},
      {"C++ 100%", 1234567, 0, "", ""},
      {std::string(41, 'n'), 1, 1, "", ""},
      {"a'b\\", 1, 1, "", ""},
      {"odd\u202esrc", 1, 1, "", ""},
  };
  Html w;
  DocumentsSourcesTab(w, sources);
  auto html = std::move(w).str();
  EXPECT_TRUE(Contains(html, R"(href="/ui/documents?source=Q%26A%20notes%2F2024")"));
  EXPECT_TRUE(Contains(html, R"(href="/ui/search?source=C%2B%2B%20100%25")"));
  EXPECT_TRUE(Contains(html, ">999 docs<"));
  EXPECT_TRUE(Contains(html, ">1,000 chunks<"));
  EXPECT_TRUE(Contains(html, ">1,234,567 docs<"));
  EXPECT_TRUE(Contains(html, ">0 chunks<"));
  // One of a kind is said in the singular.
  EXPECT_TRUE(Contains(html, ">1 doc</span>"));
  EXPECT_TRUE(Contains(html, ">1 chunk</span>"));
  EXPECT_FALSE(Contains(html, ">1 docs<"));
  EXPECT_FALSE(Contains(html, ">1 chunks<"));
  EXPECT_TRUE(Contains(html, "Last updated: 2 hours ago"));
  EXPECT_EQ(html.find("Last updated:"), html.rfind("Last updated:"));  // only the first card
  EXPECT_TRUE(
      Contains(html, "title=\"" + std::string(41, 'n') + "\">" + std::string(37, 'n') + "..."));
  // The delete call takes the name to send, both counts, and then the name to display. The two
  // names are equal unless the display form had something to escape.
  EXPECT_TRUE(Contains(html, R"(askDeleteSource('a\&#39;b\\', 1, 1, 'a\&#39;b\\'))"));
  // A name is shown with its bidi override escaped; the delete still sends the name itself.
  EXPECT_TRUE(Contains(html, R"(<h3 class="source-name" title="odd\u202esrc">odd\u202esrc</h3>)"));
  EXPECT_TRUE(Contains(html, "askDeleteSource('odd\u202esrc', 1, 1, 'odd\\\\u202esrc')"));
  EXPECT_TRUE(Contains(html, R"(class="source-confirm-overlay confirm-overlay")"));

  Html empty;
  DocumentsSourcesTab(empty, {});
  auto none = std::move(empty).str();
  EXPECT_TRUE(Contains(none, "No sources found"));
  // The confirmation overlay is rendered even when there are no cards.
  EXPECT_TRUE(Contains(none, R"(class="source-confirm-overlay confirm-overlay")"));
}

// The match needs the dot and is case-sensitive: "notes.MD" and a bare "md" both get the folder
// icon.
TEST(DocumentsViews, SourceIconsFollowTheNamesEnding) {
  struct Case {
    const char* name;
    bool document;
  } cases[] = {{"notes.md", true}, {"a.pdf", true}, {"notes.MD", false},
               {"md", false},      {"js", false},   {"src", false}};
  for (const auto& c : cases) {
    Html w;
    DocumentsSourcesTab(w, {{c.name, 1, 1, "", ""}});
    auto html = std::move(w).str();
    const auto icon = html.find("class=\"source-icon\"");
    ASSERT_NE(icon, std::string::npos);
    // The document icon carries text lines; the folder icon has none.
    EXPECT_EQ(html.substr(icon, 600).find("<line") != std::string::npos, c.document) << c.name;
  }
}

TEST(DocumentsViews, PageOpensOnTheRecordsTab) {
  DocumentsPageData d;
  d.ActiveTab = "files";
  // One source, then the document and chunk totals. The total of 1234 differs from the source's
  // own 12 chunks, so the check below can tell which number the stat shows.
  d.SourcesInfo = {{{"alpha", 3, 12, "", ""}}, 3, 1234};
  Html w;
  Documents(w, d);
  auto html = std::move(w).str();
  EXPECT_TRUE(Contains(html, R"(x-data="{ tab: 'files' }")"));
  EXPECT_TRUE(Contains(
      html, R"(<div class="stat-label">Total Sources</div><div class="stat-value">1</div>)"));
  EXPECT_TRUE(Contains(html, R"(<div class="stat-value">1,234</div>)"));
  EXPECT_TRUE(Contains(html, R"(id="documents-results")"));
}

}  // namespace
}  // namespace velmo::webui::views

namespace velmo::webui::views {
namespace {

// The path is cut at its last slash or backslash. A file directly under the root keeps "/" instead
// of an empty folder, a bare name has no folder, and a trailing slash is merely dropped.
TEST(DocumentsViews, FolderPartOfAPath) {
  struct Case {
    const char* path;
    const char* folder;
  } cases[] = {
      {"/usr/lib/python3/dist-packages/grpc/__init__.py", "/usr/lib/python3/dist-packages/grpc"},
      {"/__init__.py", "/"},
      {"__init__.py", ""},
      {"", ""},
      {R"(C:\Users\me\notes.md)", R"(C:\Users\me)"},
      {"/kb/dir/", "/kb/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(docFolder(c.path), c.folder) << c.path;
}

// Five rows of the same name differ by the folder shown under each; the preview is handed the
// listing's chunk count, since its own search sees only its best hit.
TEST(DocumentsViews, RowsShowTheirFolderAndHandThePreviewTheirChunkCount) {
  DocumentsPageData d = listing(3, 3, 1, 0);
  d.Documents.push_back({"/src/a/<x>/__init__.py", "__init__.py", "src", "code", "python", 39});
  d.Documents.push_back({"/src/b/__init__.py", "__init__.py", "src", "code", "python", 2});
  d.Documents.push_back({"bare.md", "bare.md", "kb", "document", "", 1});
  auto html = table(d);
  EXPECT_TRUE(
      Contains(html, R"(<span class="doc-folder"><bdi dir="ltr">/src/a/&lt;x&gt;</bdi></span>)"));
  EXPECT_TRUE(Contains(html, R"(<span class="doc-folder"><bdi dir="ltr">/src/b</bdi></span>)"));
  // The bare file is the last row, so searching onward from its name skips the folders of the rows
  // above. A path without a folder gets no folder element.
  EXPECT_EQ(html.find("doc-folder", html.find("bare.md")), std::string::npos);
  // The closing parenthesis right after 39 pins the chunk count as the last argument. The path is
  // script-escaped here, whereas the folder shown in the row uses HTML entities.
  EXPECT_TRUE(
      Contains(html, R"(openPreview('/src/a/\u003Cx\u003E/__init__.py', '__init__.py', 39))"));
  EXPECT_TRUE(Contains(html, R"(openPreview('/src/b/__init__.py', '__init__.py', 2))"));
}

}  // namespace
}  // namespace velmo::webui::views
