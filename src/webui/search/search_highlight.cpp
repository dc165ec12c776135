/*
 * Turns a search query into byte ranges over each result's snippet. highlightWords cuts the query
 * into distinct lower-case words, and highlightKeywordsInResults joins them into one RE2
 * alternation and runs it over each snippet. The ranges go into Marks in ascending order without
 * overlap, which is the form the snippet writer in search_view.cpp accepts.
 */
#include "webui/search/search_highlight.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"

namespace velmo::webui {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isTrimmed(char c) {
  static constexpr std::string_view kPunctuation = ".,!?;:\"'()[]{}";
  return kPunctuation.find(c) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> highlightWords(std::string_view query) {
  std::vector<std::string> words;
  size_t i = 0;
  // The cap counts kept words, so short or repeated ones don't use it up. For "Error: an error
  // (log)" the list becomes error, log.
  while (i < query.size() && words.size() < kMaxHighlightWords) {
    while (i < query.size() && isBlank(query[i])) ++i;
    const size_t start = i;
    while (i < query.size() && !isBlank(query[i])) ++i;
    std::string_view word = query.substr(start, i - start);
    while (!word.empty() && isTrimmed(word.front())) word.remove_prefix(1);
    while (!word.empty() && isTrimmed(word.back())) word.remove_suffix(1);
    if (word.size() <= 2) continue;
    std::string lower = base::ToLowerASCII(word);
    if (std::find(words.begin(), words.end(), lower) == words.end()) words.push_back(lower);
  }
  return words;
}

void highlightKeywordsInResults(views::SearchResultsData& data, std::string_view query) {
  for (auto& r : data.Results) r.Marks.clear();
  if (query.empty() || data.Results.empty()) return;
  const auto words = highlightWords(query);
  if (words.empty()) return;

  // The words error and log give \b(?:error|log)\b; the group makes both boundaries apply to each
  // alternative.
  std::string pattern = "\\b(?:";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += RE2::QuoteMeta(words[i]);
  }
  pattern += ")\\b";
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  if (!re.ok()) return;  // e.g. a word that is not valid UTF-8: the snippets stay unmarked

  for (auto& r : data.Results) {
    const std::string_view text = r.Snippet;
    size_t pos = 0;
    re2::StringPiece match;
    while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
      // The match points into the snippet, so the pointer difference is its byte offset.
      const size_t begin = static_cast<size_t>(match.data() - text.data());
      const size_t end = begin + match.size();
      if (end == begin) break;  // words are never empty; guard the loop all the same
      r.Marks.push_back({begin, end});
      pos = end;
    }
  }
}

}  // namespace velmo::webui
