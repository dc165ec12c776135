// Marking the query's words in snippets: which words count, whole-word and case-blind matching on
// the raw text, escaping around and inside the marks, and queries that must not become patterns.
#include "webui/search/search_highlight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::webui {
namespace {

// Runs one snippet through the highlighter and then the renderer, so an expected string checks
// both the mark ranges and the escaping around them.
std::string marked(const std::string& query, const std::string& snippet) {
  views::SearchResultsData d;
  d.Results.push_back({.Snippet = snippet});
  highlightKeywordsInResults(d, query);
  return views::snippetMarkup(d.Results[0]);
}

TEST(HighlightWords, SplitTrimLowerDropShortAndRepeats) {
  // "An" has two letters and is dropped while "for" has three and stays. Punctuation goes from the
  // ends, so "(search)!" gives "search", and the words keep the order of the query.
  EXPECT_EQ(highlightWords("An API, for (search)!"),
            (std::vector<std::string>{"api", "for", "search"}));
  // The tab separates words like a space does. "ok;" is trimmed first and then measured, so it
  // counts as two letters and is dropped; "SEARCH" repeats "search" once lowered.
  EXPECT_EQ(highlightWords("  \"{[Quoted]}\"\tok; ab a  Search SEARCH "),
            (std::vector<std::string>{"quoted", "search"}));
  // Trimming works only at the ends: the apostrophe inside "it's" stays, while ''x'' shrinks to
  // one letter and is dropped.
  EXPECT_EQ(highlightWords("it's...  ''x'' --"), (std::vector<std::string>{"it's"}));
  EXPECT_TRUE(highlightWords(" , . ; ").empty());
}

TEST(Highlight, MarksWholeWordsOnTheRawText) {
  struct Case {
    const char* name;
    std::string query;
    std::string snippet;
    std::string want;
  } cases[] = {
      {"whole words, case kept", "An API, for (search)!", "Search APIs for the api, an answer",
       R"(<mark class="highlight">Search</mark> APIs <mark class="highlight">for</mark> the )"
       R"(<mark class="highlight">api</mark>, an answer)"},
      {"short words only: nothing", "an to", "an apple to go", "an apple to go"},
      {"an entity name is not text", "amp lt", "Tom & Jerry < Spike", "Tom &amp; Jerry &lt; Spike"},
      {"ampersand inside a word", "AT&T", "call at&t now",
       R"(call <mark class="highlight">at&amp;t</mark> now)"},
      {"angle bracket inside a word", "a<b", "if a<b then",
       R"(if <mark class="highlight">a&lt;b</mark> then)"},
      {"markup in the snippet stays text", "script", "<script>alert(1)</script>",
       R"(&lt;<mark class="highlight">script</mark>&gt;alert(1)&lt;/<mark class="highlight">script</mark>&gt;)"},
      {"pattern characters count literally", "x|y foo+bar a.b", "x|y xy foo+bar fooobar a.b aXb",
       R"(<mark class="highlight">x|y</mark> xy <mark class="highlight">foo+bar</mark> fooobar )"
       R"(<mark class="highlight">a.b</mark> aXb)"},
      {"broken groups and ranges are text", "((a+)+ [z-a] \\Q", "((a+)+ [z-a] \\Q",
       R"(((a+)+ [<mark class="highlight">z-a</mark>] \Q)"},
      {"non-ASCII letters fold", "naïve", "Naïve NAÏVE naïves",
       R"(<mark class="highlight">Naïve</mark> <mark class="highlight">NAÏVE</mark> naïves)"},
      {"quotes around the query word", "\"quote\"", "say \"quote\" 'quote'",
       R"(say &#34;<mark class="highlight">quote</mark>&#34; &#39;<mark class="highlight">quote</mark>&#39;)"},
      {"invalid UTF-8 in the query: no marks", "abc\xff", "abc\xff abc", "abc\xff abc"},
  };
  // The case name is printed on failure, since many expected strings differ only in where a mark
  // falls.
  for (const auto& c : cases) EXPECT_EQ(marked(c.query, c.snippet), c.want) << c.name;
}

TEST(Highlight, ManyWordsAreCappedAndEveryResultIsMarked) {
  std::string query;
  // Each generated word is distinct and at least five letters long, so neither the repeat rule nor
  // the length rule removes one and only the cap can shorten the list.
  for (size_t i = 0; i < kMaxHighlightWords + 8; ++i) query += "word" + std::to_string(i) + " ";
  const auto words = highlightWords(query);
  ASSERT_EQ(words.size(), kMaxHighlightWords);
  const std::string last = "word" + std::to_string(kMaxHighlightWords - 1);
  const std::string beyond = "word" + std::to_string(kMaxHighlightWords);
  // Numbering starts at 0, so the last word kept ends in the cap minus one. The next one was cut
  // from the list and stays plain text.
  EXPECT_EQ(marked(query, last + " " + beyond),
            "<mark class=\"highlight\">" + last + "</mark> " + beyond);

  views::SearchResultsData d;
  // The range 0 to 3 covers "one", which the query does not contain, so it can only survive if old
  // marks are kept.
  d.Results.push_back({.Snippet = "one needle", .Marks = {{0, 3}}});
  d.Results.push_back({.Snippet = "needle needle"});
  highlightKeywordsInResults(d, "needle");
  ASSERT_EQ(d.Results[0].Marks.size(), 1u);  // the stale mark is gone
  // Offsets count from the start of the raw snippet: "one " takes 0 to 3, so "needle" begins at 4.
  EXPECT_EQ(d.Results[0].Marks[0].begin, 4u);
  EXPECT_EQ(d.Results[1].Marks.size(), 2u);

  // A query without usable words still clears the marks of the earlier run.
  highlightKeywordsInResults(d, "");
  EXPECT_TRUE(d.Results[0].Marks.empty());
  EXPECT_EQ(views::snippetMarkup(d.Results[0]), "one needle");
}

}  // namespace
}  // namespace velmo::webui
