// The search page's views: form state defaults and escaping, the results fragment's branches,
// result cards (score, colours, tags, links, snippet block) and the exports' script data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/text.h"
#include "webui/search/search_view.h"

namespace velmo::webui::views {
namespace {

using velmo::testing::Contains;

// Renders one card into a fresh buffer, so checks for absent text cannot trip over markup from an
// earlier card.
std::string card(const SearchResult& r) {
  Html w;
  SearchResultCard(w, r);
  return std::move(w).str();
}

// Renders the whole results fragment, including the count line and the branch shown when the list
// is empty.
std::string results(const SearchResultsData& d) {
  Html w;
  SearchResults(w, d);
  return std::move(w).str();
}

TEST(SearchForm, StateDefaultsAndAnEscapedSource) {
  // An empty form must still give usable script state: the type, the count and the threshold all
  // fall back to defaults.
  const std::string defaults = getAlpineData({});
  EXPECT_TRUE(Contains(defaults, "searchType: 'documents'"));
  EXPECT_TRUE(Contains(defaults, "topK: 10,"));
  EXPECT_TRUE(Contains(defaults, "scoreThreshold: 0.40,"));
  EXPECT_TRUE(Contains(defaults, "showFilters: true"));

  // The fields are filled by position: query, type, language, source, result count, threshold. Two
  // neighbours of the same type can be swapped without a compile error, so keep this order when
  // the struct changes.
  SearchFormData form{"q", "code", "go", R"(it's a\b)", 25, 0.7};
  const std::string state = getAlpineData(form);
  EXPECT_TRUE(Contains(state, "searchType: 'code'"));
  EXPECT_TRUE(Contains(state, "topK: 25,"));
  EXPECT_TRUE(Contains(state, "scoreThreshold: 0.70,"));
  // Inside a single-quoted script string both the quote and the backslash need a backslash in
  // front, or the typed text would end the string early or change its meaning.
  EXPECT_TRUE(Contains(state, R"(source: 'it\'s a\\b')"));

  // A threshold no script can read falls back like an unset one.
  form.ScoreThreshold = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(Contains(getAlpineData(form), "scoreThreshold: 0.40,"));

  // The same form now goes through the full markup, where the state from above gets a second layer
  // of escaping because it sits in an attribute.
  Html w;
  form.ScoreThreshold = 0.7;
  SearchForm(w, form);
  const std::string html = std::move(w).str();
  // The state sits in the attribute HTML-escaped; the source field shows the text as typed.
  EXPECT_TRUE(Contains(html, R"(source: &#39;it\&#39;s a\\b&#39;)"));
  // The field's own value is HTML-escaped only. Script escaping here would show the user an extra
  // backslash in front of the quote.
  EXPECT_TRUE(Contains(
      html,
      R"(id="source" name="source" placeholder="Filter by source file or path..." value="it&#39;s a\b")"));
  // Exactly one option carries the selected attribute: with "go" chosen, the option for all
  // languages must appear without it.
  EXPECT_TRUE(Contains(html, R"(<option value="go" selected>Go</option>)"));
  EXPECT_TRUE(Contains(html, R"(<option value="">All Languages</option>)"));
  EXPECT_TRUE(
      Contains(html, R"(hx-post="/ui/search" hx-target="#search-results" hx-swap="innerHTML")"));
  // The plain value stands beside the bound one, so the field already holds the right type before
  // the script has run.
  EXPECT_TRUE(
      Contains(html, R"(<input type="hidden" name="type" :value="searchType" value="code">)"));
}

TEST(SearchForm, OnlyTheExactLanguageValueIsSelected) {
  // "Go" differs in case, "go " has a trailing space and "<x>" is not a language at all. The
  // comparison neither folds nor trims, so none of them selects an option.
  for (const char* language : {"", "Go", "go ", "<x>"}) {
    Html w;
    SearchForm(w, {"", "code", language, "", 10, 0.4});
    const std::string html = std::move(w).str();
    // The search covers the whole form, so a preselected option in another list would fail this
    // test too.
    const size_t selected = html.find(" selected>");
    if (std::string(language).empty()) {
      EXPECT_TRUE(Contains(html, R"(<option value="" selected>All Languages</option>)"));
    } else {
      EXPECT_EQ(selected, std::string::npos) << language;
    }
  }
}

TEST(SearchPage, ShowsTheEmptyStateWithoutResultsAndTheFragmentWithThem) {
  Html page;
  // A null pointer means that no search was made, which shows the prompt. A result set with
  // nothing in it, as further down, means a search that found nothing.
  Search(page, {}, nullptr);
  const std::string empty = std::move(page).str();
  EXPECT_TRUE(Contains(empty, "Enter a query to search"));
  EXPECT_TRUE(Contains(empty, R"(<div id="search-results">)"));
  EXPECT_TRUE(Contains(empty, "Recent Searches"));
  EXPECT_TRUE(Contains(empty, "Raw retrieval — no LLM or NLP in the loop"));

  SearchResultsData d;
  d.Query = "x";
  Html with;
  Search(with, {}, &d);
  // The text is read twice here, so the buffer is not moved out as it is elsewhere.
  EXPECT_FALSE(Contains(with.str(), "Enter a query to search"));
  EXPECT_TRUE(Contains(with.str(), "No results found"));
}

// The page says what the running backend does with a query: a vector backend's words only for
// a backend that reports an embedding model, the backend's own name of its ranking otherwise.
TEST(SearchPage, SaysWhatTheBackendDoesWithTheQuery) {
  // The backend passes this text where a model name would stand, with a dimension of 0. The zero
  // is what tells a keyword ranking from a vector one; an empty name with 0 gives the neutral
  // wording.
  const std::string bm25 = "SQLite FTS5 BM25 full-text ranking (no embedding model)";
  struct Case {
    const char* name;
    BackendRanking ranking;
    std::vector<std::string> shown;
    bool vectorWords;
  } cases[] = {
      {"vectors",
       rankingFrom("bge-small", 384),
       {"Raw vector retrieval — no LLM or NLP in the loop",
        "Your query is embedded directly and matched against stored vectors by cosine similarity.",
        "Your query is converted to an embedding and matched by vector similarity",
        "Your query is embedded and matched against the vector index by cosine similarity."},
       true},
      {"keywords",
       rankingFrom(bm25, 0),
       {"Raw keyword retrieval — no LLM or NLP in the loop",
        "ranked by the backend&#39;s " + bm25 + ".", "ranked by " + bm25 + ". Results are raw",
        "matched as you typed them — no LLM interprets or rewrites it"},
       false},
      {"not known", rankingFrom("", 0), {"Raw retrieval — no LLM or NLP in the loop"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFormData form;
    form.Ranking = c.ranking;
    Html page;
    // No results are passed, so the text being checked comes from the page and its form, which
    // take the ranking from the form data.
    Search(page, form, nullptr);
    std::string html = std::move(page).str();
    for (const auto& text : c.shown) EXPECT_TRUE(Contains(html, text)) << text;
    // The backend's own words may name what it lacks; ours never claim a vector search.
    if (!c.vectorWords) {
      // The ranking's own name contains "embedding" and would trip the check below. Escaping
      // leaves this name unchanged, so the raw string can be searched for in the markup.
      std::string ours = html;
      while (ours.find(bm25) != std::string::npos) ours.erase(ours.find(bm25), bm25.size());
      // The stem "embedd" catches both "embedded" and "embedding".
      for (const char* word : {"cosine", "embedd", "vector"}) {
        EXPECT_FALSE(Contains(ours, word)) << word;
      }
    }
  }
}

// The number of indexed documents picks the branch: -1 means the count is not known and gives
// general advice, 0 points to ingesting, and a positive count is named in the text with a link to
// the sources.
TEST(SearchResults, NoResultsBranches) {
  struct Case {
    const char* name;
    std::string type;
    int64_t indexed;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  } cases[] = {
      {"unknown index, documents",
       "documents",
       -1,
       {"No results found", "No documents match your query. Try adjusting your search.",
        "Lower the similarity threshold", "Try different keywords"},
       {"Check language filter", "Export JSON", "Go to Ingest", "View sources"}},
      {"unknown index, code",
       "code",
       -1,
       {"No results found", "Check language filter"},
       {"Export CSV"}},
      {"empty index",
       "documents",
       0,
       {"No documents ingested yet", R"(href="/ui/ingest")"},
       {"No results found", "Suggestions"}},
      {"known index",
       "documents",
       1234,
       {"You have 1234 documents indexed. ", R"(href="/ui/sources">View sources)"},
       {"Try adjusting your search."}},
  };
  for (const auto& c : cases) {
    SearchResultsData d;
    // The quotes and the tag in the query show that it is escaped in the count line of every
    // branch.
    d.Query = R"(say "hi" <b>)";
    d.SearchType = c.type;
    d.TotalIndexed = c.indexed;
    const std::string html = results(d);
    for (const auto& s : c.shown) EXPECT_TRUE(Contains(html, s)) << c.name << ": " << s;
    // The absent texts matter as much as the shown ones: they prove that the branches exclude each
    // other and that the export buttons stay away when there is nothing to export.
    for (const auto& s : c.absent) EXPECT_FALSE(Contains(html, s)) << c.name << ": " << s;
    // The outer quotes belong to the template and stay literal, while those typed by the user
    // become entities.
    EXPECT_TRUE(Contains(
        html,
        R"(Found <strong>0</strong> results for <span class="query-text">"say &#34;hi&#34; &lt;b&gt;"</span>)"))
        << c.name;
  }
}

TEST(SearchResultCard, ScoreTextBarWidthAndColour) {
  struct Case {
    double score;
    const char* percent;
    const char* style;
  } cases[] = {
      {0.8766, ">87.7%<",
       "width: 87.7%; background: linear-gradient(90deg, var(--accent), var(--accent-2));"},
      {0.8, ">80.0%<", "background: linear-gradient("},
      {0.6, ">60.0%<", "width: 60.0%; background: var(--accent-2);"},
      {0.4, ">40.0%<", "width: 40.0%; background: var(--accent);"},
      {0.39, ">39.0%<", "width: 39.0%; background: var(--ink-muted);"},
      {1.7, ">170.0%<", "width: 100.0%;"},  // the bar never leaves its track
      {std::nan(""), ">0.0%<", "width: 0.0%; background: var(--ink-muted);"},
  };
  for (const auto& c : cases) {
    const std::string html = card({.FileName = "a", .Score = c.score});
    // The surrounding angle brackets pin the complete text of the element. A score of 0.8766 is
    // 87.66 percent and rounds to 87.7; the text is not capped, so 1.7 reads 170.0 although its
    // bar stops at 100.
    EXPECT_TRUE(Contains(html, c.percent)) << c.score;
    EXPECT_TRUE(Contains(html, c.style)) << c.score << "\n" << html;
  }
}

TEST(SearchResultCard, TagsLinksAndSnippetBlock) {
  // No language is set, so the language tag has to be missing, while the type tag is there for
  // documents and code alike.
  SearchResult doc{.FileName = "n<1>.md",
                   .FilePath = "/p/n<1>.md",
                   .Source = "my docs&co",
                   .Snippet = "a <b> c",
                   .IsCode = false};
  std::string html = card(doc);
  EXPECT_TRUE(Contains(html, R"(<h3 class="result-filename">n&lt;1&gt;.md</h3>)"));
  EXPECT_TRUE(Contains(html, "metadata-tag-source"));
  EXPECT_FALSE(Contains(html, "metadata-tag-language"));
  EXPECT_TRUE(Contains(html, R"(<span class="metadata-tag metadata-tag-type">Document</span>)"));
  // Two encodings are stacked. The source is encoded for the address first, a space as a plus and
  // the ampersand as %26, and then the ampersand between the parameters is escaped for the
  // attribute.
  EXPECT_TRUE(Contains(html, R"(href="/ui/search?source=my+docs%26co&amp;type=documents")"));
  EXPECT_TRUE(Contains(html, R"(href="/ui/sources?filter=my+docs%26co")"));
  EXPECT_TRUE(Contains(html, R"(<div class="snippet-text">a &lt;b&gt; c</div>)"));

  // Both links are built from the source, so without one the card has no link at all, rather than
  // links with an empty filter.
  SearchResult noSource{.FileName = "x", .IsCode = true};
  html = card(noSource);
  EXPECT_FALSE(Contains(html, "metadata-tag-source"));
  EXPECT_FALSE(Contains(html, "result-action-link"));
  EXPECT_TRUE(Contains(html, R"(<span class="metadata-tag metadata-tag-type">Code</span>)"));
  EXPECT_TRUE(Contains(html, "snippet-text"));  // code without a language: the plain box

  // "func " fills offsets 0 to 4, so the range from 5 up to but not including 11 covers the six
  // letters of "Search".
  SearchResult code{.FileName = "m.go",
                    .Language = "go",
                    .Source = "s",
                    .Snippet = "func Search() {}",
                    .Marks = {{5, 11}},
                    .IsCode = true};
  html = card(code);
  // Marks are kept inside the code block too, and the language appears in the class name of the
  // code element.
  EXPECT_TRUE(Contains(
      html,
      R"(<pre><code class="language-go">func <mark class="highlight">Search</mark>() {}</code></pre>)"));
  EXPECT_TRUE(Contains(html, "type=code"));
  EXPECT_TRUE(Contains(html, "metadata-tag-language"));
}

TEST(SnippetMarkup, EscapesAroundAndInsideMarksAndSkipsBadRanges) {
  // The snippet is raw text, so its "&amp;" is five ordinary characters, at 3 to 8, and comes out
  // escaped once more. The two ranges touch at 3 and still give two separate marks.
  SearchResult r{.Snippet = "<a>&amp;\"'", .Marks = {{0, 3}, {3, 8}}};
  EXPECT_EQ(
      snippetMarkup(r),
      R"(<mark class="highlight">&lt;a&gt;</mark><mark class="highlight">&amp;amp;</mark>&#34;&#39;)");
  // Out of order, empty or past the end: written as plain text.
  r = {.Snippet = "abcdef", .Marks = {{2, 4}, {1, 3}, {5, 5}, {4, 99}}};
  // Only 2 to 4 is used. The range 1 to 3 starts before the end of the mark already written, 5 to
  // 5 is empty, and 4 to 99 passes the end of six characters; it is dropped whole instead of being
  // cut to fit.
  EXPECT_EQ(snippetMarkup(r), R"(ab<mark class="highlight">cd</mark>ef)");
}

TEST(ResultsToJSON, EscapesEveryTextForAScriptString) {
  EXPECT_EQ(resultsToJSON({}), "[]");
  // The snippet holds a closing script tag and the three bytes of U+2028, a line separator that
  // older script engines do not accept inside a string. The score shows the rounding to four
  // decimals.
  std::vector<SearchResult> list{{.FileName = "a\"b",
                                  .FilePath = "c:\\d",
                                  .Score = 0.87654,
                                  .Language = "",
                                  .Source = "s'1",
                                  .Snippet = "x\n</script>\xE2\x80\xA8",
                                  .Marks = {{0, 1}},
                                  .IsCode = true},
                                 {.FileName = "z", .Score = 1}};
  EXPECT_EQ(
      resultsToJSON(list),
      R"([{"fileName":"a\"b","filePath":"c:\\d","score":0.8765,"language":"","source":"s\'1",)"
      R"("snippet":"\u003Cmark class=\"highlight\"\u003Ex\u003C/mark\u003E\n\u0026lt;/script\u0026gt;\u2028","isCode":true},)"
      R"({"fileName":"z","filePath":"","score":1.0000,"language":"","source":"","snippet":"","isCode":false}])");
}

TEST(SearchResults, ExportsStateCarriesTheFilters) {
  SearchResultsData d;
  d.Query = "it's";
  d.SearchType = "code";
  // The filters are filled by position: language, source, result count, threshold. The threshold
  // is written with two decimals, so 0.456 becomes 0.46.
  d.Filters = {"py'thon", "", 25, 0.456};
  // One result is needed, because the export buttons are not drawn for an empty list.
  d.Results.push_back({.FileName = "f"});
  d.Total = 1;
  const std::string state = getSearchResultsAlpineData(d);
  EXPECT_TRUE(Contains(state, R"(query: 'it\'s')"));
  EXPECT_TRUE(Contains(state, "searchType: 'code'"));
  EXPECT_TRUE(Contains(
      state, R"(filters: { topK: 25, scoreThreshold: 0.46, language: 'py\'thon', source: '' })"));
  const std::string html = results(d);
  EXPECT_TRUE(Contains(html, "Export JSON"));
  EXPECT_TRUE(Contains(html, "Export CSV"));
  EXPECT_TRUE(Contains(html, R"(<div class="results-list">)"));
  // In the fragment the state is an attribute value, so the script-escaped quote is HTML-escaped
  // on top.
  EXPECT_TRUE(Contains(html, R"(query: &#39;it\&#39;s&#39;)"));
}

}  // namespace
}  // namespace velmo::webui::views
