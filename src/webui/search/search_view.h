// The search page: its form with the documents/code switch and filters, the recent searches kept
// in the browser, and the results fragment htmx swaps in, with one card per hit and the JSON and
// CSV exports. A snippet stays raw text with the byte ranges to mark; it is escaped piece by
// piece when written, so only our own mark elements ever reach the page as markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webui/frame/html.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

struct SearchFormData {
  std::string Query;
  std::string SearchType;  // "documents" or "code"
  std::string Language;
  std::string Source;
  int64_t TopK = 0;
  double ScoreThreshold = 0;
  BackendRanking Ranking;  // what the page says happens to the query
};

struct SearchFilters {
  std::string Language;  // empty for document searches
  std::string Source;    // empty for code searches
  int64_t TopK = 0;
  double ScoreThreshold = 0;
};

// A part of a snippet to mark: bytes [begin, end).
struct SnippetMark {
  size_t begin = 0;
  size_t end = 0;
};

struct SearchResult {
  std::string FileName;
  std::string FilePath;
  double Score = 0;
  std::string Language;
  std::string Source;
  std::string Snippet;             // raw text as the backend sent it
  std::vector<SnippetMark> Marks;  // in order, not overlapping, inside Snippet
  bool IsCode = false;
};

struct SearchResultsData {
  std::string Query;
  std::vector<SearchResult> Results;
  int64_t Total = 0;
  std::string SearchType;  // "code" or "documents"
  SearchFilters Filters;
  int64_t TotalIndexed = -1;  // -1: unknown
};

// The page body; results may be null (the empty state is shown).
void Search(Html& w, const SearchFormData& form, const SearchResultsData* results);
void SearchForm(Html& w, const SearchFormData& form);
void SearchEmptyState(Html& w, const BackendRanking& ranking);
void SearchResults(Html& w, const SearchResultsData& data);
void SearchResultCard(Html& w, const SearchResult& result);

// Script source of the form's Alpine.js state object (not yet escaped for the attribute).
std::string getAlpineData(const SearchFormData& form);
// Script source of the results fragment's state object, with the two exports.
std::string getSearchResultsAlpineData(const SearchResultsData& data);
// A script array literal of the results, snippets as they are shown (escaped, with marks).
std::string resultsToJSON(const std::vector<SearchResult>& results);
// The snippet as markup: escaped text with the marks as <mark class="highlight"> elements.
std::string snippetMarkup(const SearchResult& result);
std::string_view getScoreColor(double score);
std::string_view resultSearchType(const SearchResult& result);

}  // namespace velmo::webui::views
