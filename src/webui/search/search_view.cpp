/*
 * Renders the search page and its results fragment as HTML, along with the Alpine.js state objects
 * that drive them in the browser. Search lays out the page, embedding SearchForm and either
 * SearchResults or SearchEmptyState; SearchResults wraps the header and one SearchResultCard per
 * hit. Snippets pass through writeSnippet for the cards and, by way of snippetMarkup and
 * resultsToJSON, for the exports, so both carry the same marks. The form script and the
 * recent-searches section share one localStorage key, velmoRecentSearches, and must agree on the
 * shape of its entries.
 */
#include "webui/search/search_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "webui/frame/icons.h"

namespace velmo::webui::views {

namespace {

// Numbers that go into scripts and styles: a value the backend or a caller made non-finite
// would otherwise print as "nan" or "inf" and break the script.
double finite(double v, double fallback = 0) { return std::isfinite(v) ? v : fallback; }

// With two decimals 0.4 prints as 0.40 and a NaN as 0.00, so the result is a valid number in a
// script as well as in a style.
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", finite(v), decimals); }

// The form's values with the default an unset one takes; the fields and the form's script
// state both start from these.
struct ShownForm {
  // Refers to the form's own string or to a literal, so a ShownForm must not outlive the form it
  // was made from.
  std::string_view type;
  int64_t topK;
  double threshold;
};

// Zero and negative numbers count as unset: TopK 0 becomes 10, and a threshold of 0, NaN or
// infinity becomes 0.40. There is no upper limit here, so a TopK of 80 passes through unchanged.
ShownForm shown(const SearchFormData& form) {
  return {
      form.SearchType.empty() ? std::string_view("documents") : std::string_view(form.SearchType),
      form.TopK > 0 ? form.TopK : 10, finite(form.ScoreThreshold) > 0 ? form.ScoreThreshold : 0.40};
}

// A value for a query string: URL-encoded, with blanks as "+".
std::string queryEscape(std::string_view text) {
  std::string encoded = URLEncode(text);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Near the end of the string compare looks at fewer than three characters and simply doesn't
    // match. For "a%20b" the output is "a+b": i skips two characters here and the loop's own step
    // skips the third.
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// The icon helpers share one signature so that their addresses can be passed to put as placeholder
// arguments, and so that a card can choose between two of them with a conditional.
void iconSearch(Html& w) { icons::magnifier(w, 16); }
void iconDocument(Html& w) {
  w.put(
      R"~(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><polyline points="14 3 14 8 19 8"/><line x1="9" y1="13" x2="15" y2="13"/><line x1="9" y1="17" x2="13" y2="17"/></svg>)~");
}
void iconCode(Html& w) { icons::code(w, 16); }
void iconFolder(Html& w) {
  w.put(
      R"~(<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/></svg>)~");
}
void iconEye(Html& w) {
  w.put(
      R"~(<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z"/><circle cx="12" cy="12" r="3"/></svg>)~");
}
void iconDownload(Html& w) { icons::downloadTray(w, 14); }

// The recent-searches section reads the stored list once when the page loads; clearing it
// empties the list shown and removes the key.
constexpr std::string_view kRecentState = R"~({
  searches: [],
  init() {
    var now = Date.now(), list = [];
    try { list = JSON.parse(localStorage.getItem('velmoRecentSearches')); } catch (e) { list = []; }
    this.searches = Array.isArray(list)
      ? list.filter(function (s) { return s && typeof s === 'object' && s.timestamp > now - 604800000; }).slice(0, 10)
      : [];
  },
  clearHistory() {
    this.searches = [];
    try { localStorage.removeItem('velmoRecentSearches'); } catch (e) { /* storage off */ }
  },
  href(s) {
    var text = function (v) { return encodeURIComponent(v == null ? '' : String(v)); };
    var url = '/ui/search?q=' + text(s.query) + '&type=' + text(s.type);
    if (s.filters && s.filters.source) url += '&source=' + text(s.filters.source);
    return url;
  },
  age(ts) {
    var d = Date.now() - ts;
    if (d < 60000) return 'just now';
    if (d < 3600000) return Math.floor(d / 60000) + 'm ago';
    if (d < 86400000) return Math.floor(d / 3600000) + 'h ago';
    return Math.floor(d / 86400000) + 'd ago';
  }
})~";

// Pills are keyed by timestamp and place: two saves within one millisecond stay two pills.
void recentSearches(Html& w) {
  // This section has its own Alpine scope, separate from the form's; the two meet only in the
  // stored list. The state drops entries older than 604800000 ms, which is 7 days of 86400000 ms,
  // and keeps ten at most, the same limits saveSearch applies when writing. A pill's address
  // carries the query, the type and the source, so a field renamed in saveSearch has to be renamed
  // here too. The state fills the x-data placeholder and the icon fills the one inside the pill.
  w.put(R"~(
<section class="recent-searches" x-data="{}" x-show="searches.length > 0" x-cloak>
<div class="recent-header">
<h2 class="recent-title">Recent Searches</h2>
<button type="button" class="btn btn-ghost btn-sm" @click="clearHistory()">Clear History</button>
</div>
<div class="recent-list">
<template x-for="(s, i) in searches" :key="s.timestamp + ':' + i">
<button type="button" class="recent-pill" @click="window.location.href = href(s)">{}<span class="recent-query" x-text="s.query"></span><span class="recent-type" x-text="s.type === 'code' ? 'Code' : 'Docs'"></span><span class="recent-count" x-show="s.resultCount > 0" x-text="s.resultCount + ' results'"></span><span class="recent-age" x-text="age(s.timestamp)"></span></button>
</template>
</div>
</section>)~",
        kRecentState, &iconSearch);
}

// The value is what the form submits and what the preselection compares; the label is only shown.
struct LanguageOption {
  std::string_view value;
  std::string_view label;
};
// The entry with the empty value stands first, so it is what the browser shows when nothing is
// marked as selected. Its label is also quoted in the hint that noResults gives for code searches,
// so change both together.
constexpr LanguageOption kLanguages[] = {
    {"", "All Languages"},
    {"python", "Python"},
    {"go", "Go"},
    {"javascript", "JavaScript"},
    {"typescript", "TypeScript"},
    {"java", "Java"},
    {"cpp", "C++"},
    {"c", "C"},
    {"csharp", "C#"},
    {"rust", "Rust"},
    {"fortran", "Fortran"},
};

// The comparison is exact and the values are distinct, so at most one option is selected. A
// language missing from the table, or written in another case such as "Python", selects none, and
// the list then shows its first entry.
void languageOptions(Html& w, std::string_view selected) {
  for (const auto& option : kLanguages) {
    if (option.value == selected) {
      w.put(R"~(<option value="{}" selected>{}</option>)~", option.value, option.label);
    } else {
      w.put(R"~(<option value="{}">{}</option>)~", option.value, option.label);
    }
  }
}

// Walks the marks from left to right, with done as the end of what has been written so far. For
// the snippet "see log now" with the mark [4, 7) it writes "see ", then "log" inside the mark
// element, then " now". The text is cut before it is escaped because the marks count bytes of the
// raw snippet; escaping first would shift every offset after the first escaped character.
void writeSnippet(Html& w, const SearchResult& r) {
  const std::string_view text = r.Snippet;
  size_t done = 0;
  for (const auto& m : r.Marks) {
    // Marks come from our own matcher; one out of order or out of range is skipped, not trusted.
    if (m.begin < done || m.end <= m.begin || m.end > text.size()) continue;
    // The check above guarantees done <= begin < end <= size, so neither substr can start beyond
    // the text or wrap around.
    w.text(text.substr(done, m.begin - done));
    w.put(R"~(<mark class="highlight">{}</mark>)~", text.substr(m.begin, m.end - m.begin));
    // Moves only for an accepted mark, so the text under a skipped one is still written, just
    // without highlighting.
    done = m.end;
  }
  // Writes the rest after the last mark, or the whole snippet when there are no marks. Since done
  // never exceeds the size, the worst case is an empty piece.
  w.text(text.substr(done));
}

// The number shown is Total as given in the data, not the count of cards, so the two can differ.
void resultsHeader(Html& w, const SearchResultsData& d) {
  w.put(R"~(
<div class="results-header">
<div>
<h2 class="results-title">Search Results</h2>
<p class="results-summary">Found <strong>{}</strong> results for <span class="query-text">"{}"</span></p>
</div>)~",
        d.Total, d.Query);
  // The buttons call exportJSON and exportCSV on the surrounding Alpine state, so this header has
  // to be written inside the wrapper that SearchResults opens. With no results there is nothing to
  // export and the buttons are left out.
  if (!d.Results.empty()) {
    w.put(R"~(
<div class="results-exports">
<button type="button" class="btn btn-secondary btn-sm" @click="exportJSON()">{}Export JSON</button>
<button type="button" class="btn btn-secondary btn-sm" @click="exportCSV()">{}Export CSV</button>
</div>)~",
          &iconDownload, &iconDownload);
  }
  // Closes the results-header element, which stays open above so that the export buttons can go
  // inside it.
  w.put("\n</div>");
}

// Picks its message from TotalIndexed: 0 leads to the ingest page, a negative value means the
// count is unknown, and a positive one is shown to the user.
void noResults(Html& w, const SearchResultsData& d) {
  w.put(R"~(
<div class="no-results">
<div class="no-results-icon"><svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="11" cy="11" r="7"/><line x1="21" y1="21" x2="16.65" y2="16.65"/><line x1="8" y1="11" x2="14" y2="11"/></svg></div>)~");
  // This branch closes the no-results element itself before returning; the search suggestions
  // would be of no use with an empty index.
  if (d.TotalIndexed == 0) {
    w.put(R"~(
<h3 class="no-results-title">No documents ingested yet</h3>
<p class="no-results-text">Ingest some documents or code first, then come back to search.</p>
<a href="/ui/ingest" class="btn btn-primary"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4"/><polyline points="17 8 12 3 7 8"/><line x1="12" y1="3" x2="12" y2="15"/></svg>Go to Ingest</a>
</div>)~");
    return;
  }
  w.put(R"~(
<h3 class="no-results-title">No results found</h3>)~");
  // Zero has already returned, so only a negative count such as the default -1 gets here, and the
  // text then mentions no number.
  if (d.TotalIndexed < 1) {
    w.put(R"~(
<p class="no-results-text">No documents match your query. Try adjusting your search.</p>)~");
  } else {
    w.put(R"~(
<p class="no-results-text">No documents match your query. You have {} documents indexed. <a href="/ui/sources">View sources</a></p>)~",
          d.TotalIndexed);
  }
  w.put(R"~(
<div class="no-results-suggestions">
<p>Suggestions to broaden your search:</p>
<ul>
<li><strong>Lower the similarity threshold</strong> — try moving the slider closer to 0.30 for broader matching</li>
<li><strong>Try different keywords</strong> — rephrase your query using synonyms or related terms</li>)~");
  // The language field is visible only for code searches, so the hint about it would confuse
  // anyone searching documents.
  if (d.SearchType == "code") {
    w.put(R"~(
<li><strong>Check language filter</strong> — try selecting "All Languages" to widen the search</li>)~");
  }
  // Closes the list, the suggestions and the no-results element, in that order.
  w.put(R"~(
</ul>
</div>
</div>)~");
}

}  // namespace

std::string_view getScoreColor(double score) {
  if (score >= 0.8) return "linear-gradient(90deg, var(--accent), var(--accent-2))";
  if (score >= 0.6) return "var(--accent-2)";
  if (score >= 0.4) return "var(--accent)";
  return "var(--ink-muted)";
}

// The two words are the ones the form's type field uses, so the result can go straight into a
// search address as its type.
std::string_view resultSearchType(const SearchResult& result) {
  return result.IsCode ? "code" : "documents";
}

std::string snippetMarkup(const SearchResult& result) {
  // Size estimate: the opening and closing mark tags take 24 + 7 = 31 characters, rounded up to 32
  // for each mark. Escaping can make the text longer than this.
  Html w(result.Snippet.size() + 32 * result.Marks.size());
  writeSnippet(w, result);
  return std::move(w).str();
}

// Builds the array by hand as script source; no results give "[]". The snippet is first turned
// into markup and only then escaped for the script, because the mark elements bring quotes of
// their own that would otherwise end the string literal. The caller still has to escape the whole
// text for the attribute it goes into.
std::string resultsToJSON(const std::vector<SearchResult>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (i > 0) out += ',';
    // Doubled braces are fmt's way of writing literal ones. The score keeps four decimals, so
    // 0.87654 becomes 0.8765, and isCode prints as true or false without quotes, which a script
    // reads as a boolean.
    out += fmt::format(
        R"({{"fileName":"{}","filePath":"{}","score":{},"language":"{}","source":"{}","snippet":"{}","isCode":{}}})",
        EscapeJS(r.FileName), EscapeJS(r.FilePath), fixed(r.Score, 4), EscapeJS(r.Language),
        EscapeJS(r.Source), EscapeJS(snippetMarkup(r)), r.IsCode);
  }
  out += ']';
  return out;
}

// The template goes through fmt, so each brace of the script is doubled and only the four {} are
// filled; a single brace added to the script would break the formatting. Strings go through
// EscapeJS because they land between single quotes. In the browser, init lets a source parameter
// in the address replace the form's Source, which is how a card's "Search in source" link fills
// the field. saveSearch ignores blank queries, puts the new entry first, drops those older than
// seven days and keeps ten.
std::string getAlpineData(const SearchFormData& form) {
  // SearchForm calls the same helper for its fields, so the values in the markup and in the script
  // start out equal.
  const ShownForm s = shown(form);
  // saveSearch reads the stored list afresh, so a history cleared on this page stays cleared.
  return fmt::format(R"({{
  searchType: '{}',
  showFilters: true,
  topK: {},
  scoreThreshold: {},
  source: '{}',
  recentSearches: [],
  readRecent() {{
    try {{
      var list = JSON.parse(localStorage.getItem('velmoRecentSearches'));
      return Array.isArray(list) ? list : [];
    }} catch (e) {{ return []; }}
  }},
  saveSearch(query, type, filters, resultCount) {{
    if (!String(query == null ? '' : query).trim()) return;
    var now = Date.now();
    var list = this.readRecent();
    list.unshift({{ query: query, type: type, filters: filters, resultCount: resultCount || 0, timestamp: now }});
    list = list.filter(function (s) {{ return s && s.timestamp > now - 604800000; }}).slice(0, 10);
    this.recentSearches = list;
    try {{ localStorage.setItem('velmoRecentSearches', JSON.stringify(list)); }} catch (e) {{ /* storage off */ }}
  }},
  init() {{
    this.recentSearches = this.readRecent();
    var params = new URLSearchParams(window.location.search);
    if (params.has('source')) {{
      this.source = params.get('source').trim();
      this.showFilters = true;
    }}
  }}
}})",
                     EscapeJS(s.type), s.topK, fixed(s.threshold, 2), EscapeJS(form.Source));
}

std::string getSearchResultsAlpineData(const SearchResultsData& d) {
  // In the CSV export a cell that a spreadsheet would run as a formula (or that starts with a
  // tab or carriage return) gets a leading single quote, so it opens as text.
  return fmt::format(R"({{
  query: '{}',
  searchType: '{}',
  results: {},
  saveFile(text, type, ending) {{
    var url = URL.createObjectURL(new Blob([text], {{ type: type }}));
    var link = document.createElement('a');
    link.href = url;
    link.download = 'velmo-search-' + Date.now() + ending;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () {{ URL.revokeObjectURL(url); }}, 1000);
  }},
  exportJSON() {{
    var data = {{
      query: this.query,
      type: this.searchType,
      filters: {{ topK: {}, scoreThreshold: {}, language: '{}', source: '{}' }},
      timestamp: new Date().toISOString(),
      results: this.results
    }};
    this.saveFile(JSON.stringify(data, null, 2), 'application/json', '.json');
    if (window.VelmoToast) window.VelmoToast.info('Exported to JSON');
  }},
  exportCSV() {{
    var cell = function (v) {{
      var text = String(v == null ? '' : v);
      if (/^[=+\-@\t\r]/.test(text)) text = "'" + text;
      return '"' + text.replace(/"/g, '""') + '"';
    }};
    var rows = [['File Name', 'File Path', 'Score', 'Type', 'Language', 'Source', 'Snippet'].map(cell).join(',')];
    this.results.forEach(function (r) {{
      var snippet = Array.from(String(r.snippet == null ? '' : r.snippet)).slice(0, 200).join('');
      rows.push([r.fileName, r.filePath, (r.score * 100).toFixed(1) + '%', r.isCode ? 'Code' : 'Document',
                 r.language || '', r.source || '', snippet].map(cell).join(','));
    }});
    this.saveFile(rows.join('\n'), 'text/csv', '.csv');
    if (window.VelmoToast) window.VelmoToast.info('Exported to CSV');
  }}
}})",
                     EscapeJS(d.Query), EscapeJS(d.SearchType), resultsToJSON(d.Results),
                     d.Filters.TopK, fixed(d.Filters.ScoreThreshold, 2),
                     EscapeJS(d.Filters.Language), EscapeJS(d.Filters.Source));
}

// Shown before any search has been run. The message depends on the ranking, while a search that
// found nothing is handled by noResults.
void SearchEmptyState(Html& w, const BackendRanking& ranking) {
  w.put(R"~(
<div class="empty-state search-empty-state">
<div class="search-empty-icon"><svg width="56" height="56" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="11" cy="11" r="7"/><line x1="21" y1="21" x2="16.65" y2="16.65"/></svg></div>
<h3 class="empty-state-title">Enter a query to search</h3>
<p class="empty-state-message">{}</p>
</div>)~",
        rankingWords(ranking).emptyState);
}

// The fields carry their starting values as plain attributes, and the Alpine state repeats them
// for the bindings. The submit handler finds the query and language inputs by id, and htmx finds
// the spinner and the search-results element the same way; the latter is written by Search, so
// renaming an id means changing each place that uses it.
void SearchForm(Html& w, const SearchFormData& form) {
  const ShownForm s = shown(form);
  // The state is script source and is escaped for the attribute only when put writes it into
  // x-data; escaping it here as well would spoil the script.
  const std::string state = getAlpineData(form);
  // The arguments are matched to the placeholders by position. topK and the threshold appear twice
  // each, first as the slider's label and then as its value, so a placeholder added between them
  // shifts everything after it. The strict hint sits inside a quoted script string within an
  // attribute and is therefore wrapped in Js. The default threshold of 0.40 falls in the balanced
  // band, which runs from 0.4 up to but not including 0.7.
  w.put(R"~(
<div class="search-form-container" x-data="{}">
<div class="search-type-toggle" role="group" aria-label="Search type">
<button type="button" class="toggle-button" :class="searchType === 'documents' ? 'toggle-active' : 'toggle-inactive'" :aria-pressed="searchType === 'documents'" @click="searchType = 'documents'">{}<span>Documents</span></button>
<button type="button" class="toggle-button" :class="searchType === 'code' ? 'toggle-active' : 'toggle-inactive'" :aria-pressed="searchType === 'code'" @click="searchType = 'code'">{}<span>Code</span></button>
</div>
<form class="search-form" hx-post="/ui/search" hx-target="#search-results" hx-swap="innerHTML" hx-indicator="#search-spinner" hx-disabled-elt="find button[type='submit']" @submit="saveSearch(document.getElementById('query').value, searchType, { language: document.getElementById('language') ? document.getElementById('language').value : '', source: source, topK: topK, scoreThreshold: scoreThreshold })">
<input type="hidden" name="type" :value="searchType" value="{}">
<div class="form-group">
<label for="query" class="form-label form-label-required">Search Query</label>
<input type="text" id="query" name="query" placeholder="Enter your search query..." value="{}" required autofocus autocomplete="off">
<p class="form-hint">{}</p>
</div>
<button type="button" class="filters-toggle" @click="showFilters = !showFilters" :aria-expanded="showFilters"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polygon points="22 3 2 3 10 12.46 10 19 14 21 14 12.46 22 3"/></svg><span>Advanced Filters</span><svg class="filters-chevron" :class="showFilters && 'rotate-180'" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="6 9 12 15 18 9"/></svg></button>
<div class="filters-panel" x-show="showFilters" x-collapse>
<div class="filters-grid">
<div class="form-group" x-show="searchType === 'code'">
<label for="language" class="form-label">Language</label>
<select id="language" name="language">{}</select>
</div>
<div class="form-group">
<label for="source" class="form-label">Source</label>
<input type="text" id="source" name="source" placeholder="Filter by source file or path..." value="{}" x-model="source" autocomplete="off">
<p class="form-hint">Leave empty to search all sources</p>
</div>
<div class="form-group">
<label for="top_k" class="form-label">Results Count: <span class="slider-value" x-text="topK">{}</span></label>
<input type="range" id="top_k" name="top_k" min="1" max="50" step="1" value="{}" x-model.number="topK">
<div class="slider-ends"><span>1</span><span>50</span></div>
</div>
<div class="form-group">
<label for="score_threshold" class="form-label">Similarity Threshold: <span class="slider-value" x-text="scoreThreshold">{}</span></label>
<input type="range" id="score_threshold" name="score_threshold" min="0" max="1" step="0.05" value="{}" x-model.number="scoreThreshold">
<div class="slider-ends"><span>0.0</span><span>1.0</span></div>
<p class="form-hint">Higher values = more precise matches</p>
<p class="form-hint threshold-hint" x-text="scoreThreshold >= 0.7 ? '{}' : (scoreThreshold >= 0.4 ? 'Balanced — good precision and recall' : 'Broad — may include loosely related results')"></p>
</div>
</div>
</div>
<button type="submit" class="btn btn-primary search-submit"><span class="btn-text">{}Search</span><span class="btn-spinner" id="search-spinner"><svg class="icon-spin" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><path d="M21 12a9 9 0 1 1-6.2-8.56"/></svg>Searching...</span></button>
</form>
</div>)~",
        state, &iconDocument, &iconCode, s.type, form.Query, rankingWords(form.Ranking).queryHint,
        [&form](Html& h) { languageOptions(h, form.Language); }, form.Source, s.topK, s.topK,
        fixed(s.threshold, 2), fixed(s.threshold, 2), Js{rankingWords(form.Ranking).strictHint},
        &iconSearch);
}

void SearchResultCard(Html& w, const SearchResult& r) {
  // The bar's width, its colour and the printed percentage all come from this one value, so a
  // non-finite score shows consistently as 0.
  const double score = finite(r.Score);
  // Only the bar is clamped, so that it can't leave its track. A score of 0.756 gives a width of
  // 75.6% in accent-2; a score of 1.2 fills the bar at 100.0% while the printed figure reads
  // 120.0%.
  const std::string barStyle = fmt::format(
      "width: {:.1f}%; background: {};", std::clamp(score * 100, 0.0, 100.0), getScoreColor(score));
  w.put(R"~(
<article class="result-card">
<div class="result-header">
<div class="result-icon">{}</div>
<div class="result-heading">
<h3 class="result-filename">{}</h3>
<p class="result-filepath">{}</p>
</div>
<div class="result-score"><span class="result-score-label">Similarity</span><span class="result-score-value">{}%</span></div>
</div>
<div class="score-bar"><div class="score-bar-fill" style="{}"></div></div>
<div class="result-tags">)~",
        r.IsCode ? &iconCode : &iconDocument, Name{r.FileName}, Name{r.FilePath},
        fixed(score * 100, 1), barStyle);
  // Language and source are optional, and an empty one leaves out its tag rather than showing an
  // empty pill. The type tag below is written for every card.
  if (!r.Language.empty()) {
    w.put(R"~(<span class="metadata-tag metadata-tag-language">{}{}</span>)~", &iconCode,
          r.Language);
  }
  if (!r.Source.empty()) {
    w.put(R"~(<span class="metadata-tag metadata-tag-source">{}{}</span>)~", &iconFolder,
          Name{r.Source});
  }
  // Also closes the result-tags element opened in the first block.
  w.put(R"~(<span class="metadata-tag metadata-tag-type">{}</span></div>)~",
        r.IsCode ? "Code" : "Document");
  // Both links filter by source, so without one the whole action row is dropped.
  if (!r.Source.empty()) {
    // Escaped once for both addresses: a source "my docs" is sent as my+docs. The first link also
    // carries the result's type, so the search page opens in the same mode.
    const std::string source = queryEscape(r.Source);
    w.put(R"~(
<div class="result-actions">
<a class="result-action-link" href="/ui/search?source={}&amp;type={}">{}Search in source</a>
<a class="result-action-link" href="/ui/sources?filter={}">{}View source</a>
</div>)~",
          source, resultSearchType(r), &iconSearch, source, &iconEye);
  }
  // The language class tells Prism which grammar to use, so code without a language is shown as
  // ordinary text. Each branch closes the article, so a new one has to do so as well.
  if (r.IsCode && !r.Language.empty()) {
    // The snippet follows the code tag directly, because pre would show any blank or line break
    // placed between them. It is written through a callback so that its mark elements stay markup;
    // passed as a string they would be escaped.
    w.put(R"~(
<div class="result-snippet"><pre><code class="language-{}">{}</code></pre></div>
</article>)~",
          r.Language, [&r](Html& h) { writeSnippet(h, r); });
  } else {
    w.put(R"~(
<div class="result-snippet"><div class="snippet-text">{}</div></div>
</article>)~",
          [&r](Html& h) { writeSnippet(h, r); });
  }
}

// The results are written twice: as cards to read, and as an array in the wrapper's state for the
// exports. The header, the cards and the no-results block all have to stay inside this wrapper,
// since its x-data is the scope the export buttons use.
void SearchResults(Html& w, const SearchResultsData& d) {
  // Prism colours code snippets that arrive after the page has loaded; its markup-keeping
  // plugin puts the highlight marks back.
  w.put(
      R"~(<div class="search-results" x-data="{}" x-init="$nextTick(function () { if (window.Prism) window.Prism.highlightAllUnder($el); })">{})~",
      getSearchResultsAlpineData(d), [&d](Html& h) { resultsHeader(h, d); });
  if (d.Results.empty()) {
    noResults(w, d);
  } else {
    w.put(R"~(
<div class="results-list">)~");
    for (const auto& r : d.Results) SearchResultCard(w, r);
    w.put("\n</div>");
  }
  // Closes the wrapper opened by the first put, whichever branch ran.
  w.put("\n</div>");
}

// A null results pointer means no search was made and gives the empty state; a non-null one
// without hits gives the no-results block.
void Search(Html& w, const SearchFormData& form, const SearchResultsData* results) {
  w.put(R"~(<div class="page-header">
<h1 class="page-title">Search</h1>
<p class="page-subtitle">{}</p>
</div>
<div class="rag-notice" role="note"><svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><line x1="12" y1="16" x2="12" y2="12"/><line x1="12" y1="8" x2="12.01" y2="8"/></svg><p><strong>Raw RAG interaction.</strong> {}</p></div>)~",
        rankingWords(form.Ranking).searchSubtitle, rankingWords(form.Ranking).searchNotice);
  recentSearches(w);
  // The search-results element is written in both cases, because the form's htmx request swaps its
  // reply into it.
  w.put(R"~(
<section class="search-section">{}
</section>
<section class="search-results-section">
<div id="search-results">{}
</div>
</section>)~",
        [&form](Html& h) { SearchForm(h, form); },
        [results, &form](Html& h) {
          if (results != nullptr) {
            SearchResults(h, *results);
          } else {
            SearchEmptyState(h, form.Ranking);
          }
        });
}

}  // namespace velmo::webui::views
