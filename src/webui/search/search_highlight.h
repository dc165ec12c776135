// Marks the query's words in search snippets: whole words, any case, the matched text keeping
// its own case. Words are cut from the query at blanks, trimmed of surrounding punctuation and
// must be longer than two bytes; they count literally (no pattern syntax), and at most
// kMaxHighlightWords of them are used. A query that yields no usable pattern marks nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "webui/search/search_view.h"

namespace velmo::webui {

inline constexpr size_t kMaxHighlightWords = 32;

// The words that will be marked, lower-cased, in query order, without repeats.
std::vector<std::string> highlightWords(std::string_view query);

// Sets every result's Marks from the query (cleared first, so a result never keeps stale ones).
void highlightKeywordsInResults(views::SearchResultsData& data, std::string_view query);

}  // namespace velmo::webui
