/*
 * Serves the search page and runs code and document searches against the backend. Both searches
 * share runSearch, which takes a SearchKind for what differs: it checks the form, settles the
 * limits, makes the RPC, turns the reply into view data, highlights it and writes the fragment.
 * Each way out of runSearch records the duration and outcome under the kind's metric. The handlers
 * hold no state of their own and take the client, logger and collector from the Console.
 */
#include "webui/search/search_handlers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/utf8.h"
#include "config/env.h"
#include "webui/frame/backend_down.h"
#include "webui/frame/backend_ranking.h"
#include "webui/frame/elapsed.h"
#include "webui/frame/form.h"
#include "webui/frame/layout_view.h"
#include "webui/frame/reply.h"
#include "webui/frame/structured.h"
#include "webui/search/search_highlight.h"

namespace velmo::webui {

namespace {

using Clock = std::chrono::steady_clock;

// Used twice: to pre-fill the page's form, and in runSearch when the sent count is missing or
// unusable.
constexpr int64_t kDefaultTopK = 10;
// The most the backend answers; more from an edited form is asked as this many.
constexpr int64_t kMaxTopK = 100;
constexpr double kDefaultThreshold = 0.4;
// In bytes, and applied only to a hit's full text; a snippet made by the backend is kept whole.
constexpr size_t kTextSnippetLimit = 500;

// What tells the two searches apart.
struct SearchKind {
  // Picks the RPC and also which of the two result filters, Language or Source, receives the
  // filter text.
  bool isCode;
  std::string_view filterField;  // form field and log field
  std::string_view searchType;
  std::string_view metric;
  std::string_view requestMessage;
  std::string_view failureMessage;
  std::string_view completedMessage;
};

constexpr SearchKind kCode{true,
                           "language",
                           "code",
                           "webui_code_search",
                           "Code search request",
                           "Code search failed",
                           "Code search request completed"};
constexpr SearchKind kDocuments{false,
                                "source",
                                "documents",
                                "webui_document_search",
                                "Document search request",
                                "Document search failed",
                                "Document search request completed"};

// A whole number that fits the request's 32-bit field, else 0 (the caller's default).
int64_t readTopK(const std::string& text) {
  // The limit is tested before runSearch narrows the number to int32_t. "3000000000" is over
  // 2147483647 and gives 0, which becomes 10 there, while "500" passes and is later lowered to
  // 100.
  auto n = config::ParseWholeNumber(text);
  if (!n || *n > std::numeric_limits<int32_t>::max()) return 0;
  return *n;
}

// The sent threshold; absent, unreadable, not finite or below 0 gives the default.
double readThreshold(const Form& form) {
  if (!form.has("score_threshold")) return kDefaultThreshold;
  std::string_view text = form.value("score_threshold");
  // from_chars does not accept a leading plus sign, so "+0.5" is read as "0.5".
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check turns down trailing text such as "0.5x", of which from_chars would read just the
  // front. The isfinite check is needed because from_chars accepts "inf" and "nan". There is no
  // upper bound.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0) {
    return kDefaultThreshold;
  }
  return value;
}

void runSearch(const SearchKind& kind, const Form& form, const http::Request& req,
               http::Response& res, const Console& c) {
  const auto start = Clock::now();
  // Must be called once on every path out, after the answer is written, so that the measured time
  // includes drawing the page fragment or error box.
  auto finish = [&](bool ok) { c.collector.Record(kind.metric, Clock::now() - start, ok); };

  if (form.error()) {
    c.logger.Error().Err(*form.error()).Msg("Failed to parse form");
    renderHTMLError(res, "Invalid form data");
    return finish(false);
  }
  const std::string query = form.trimmed("query");
  const std::string filter = form.trimmed(kind.filterField);
  int64_t topK = readTopK(form.value("top_k"));
  if (query.empty()) {
    renderHTMLError(res, "Search query is required");
    return finish(false);
  }
  // Always sent, so that 0 ("Broad") reaches the backend as no cut rather than as left out.
  const double threshold = readThreshold(form);
  // After these two steps topK lies between 1 and 100, which makes the casts to int32_t below
  // lossless.
  if (topK <= 0) topK = kDefaultTopK;
  topK = std::min(topK, kMaxTopK);

  // The query itself may be private, and the status page shows the log: debug level only.
  c.logger.Info()
      .Str(kind.filterField, filter)
      .Int("top_k", topK)
      .Float("score_threshold", threshold)
      .Msg(kind.requestMessage);
  c.logger.Debug().Str("query", query).Msg(kind.requestMessage);

  pythonclient::Client::Reply reply;
  if (kind.isCode) {
    velmo::v1::SearchCodeRequest rpc;
    rpc.set_query(query);
    rpc.set_top_k(static_cast<int32_t>(topK));
    rpc.set_score_threshold(threshold);
    rpc.set_language(filter);
    reply = c.client.SearchCode(req.ctx, rpc);  // a closed browser connection cancels it
  } else {
    velmo::v1::SearchDocumentsRequest rpc;
    rpc.set_query(query);
    rpc.set_top_k(static_cast<int32_t>(topK));
    rpc.set_score_threshold(threshold);
    rpc.set_source(filter);
    reply = c.client.SearchDocuments(req.ctx, rpc);
  }
  // No reply means the call itself failed. The status decides between the two backend boxes and a
  // general error, and the same status text goes to the log and the user.
  if (!reply) {
    const std::string error = pythonclient::StatusText(reply.error());
    c.logger.Error().Err(error).Msg(kind.failureMessage);
    if (backendNotRunning(reply.error())) {
      renderHTMLBackendDown(res, error);
    } else if (backendNotResponding(reply.error())) {
      renderHTMLBackendNotResponding(res, error);
    } else {
      renderHTMLError(res, "Search failed: " + error);
    }
    return finish(false);
  }
  // Here the call succeeded but the backend reports a failure in its reply; it counts as a failed
  // search in the metric as well.
  if (reply->is_error()) {
    renderHTMLError(res, "Search error: " + replyError(*reply));
    return finish(false);
  }

  // The filters set below hold the values really sent, not the raw form input: a request for 500
  // hits is returned to the view as 100.
  views::SearchResultsData data = parseSearchResults(*reply, query, kind.isCode);
  data.SearchType = kind.searchType;
  data.Filters.TopK = topK;
  data.Filters.ScoreThreshold = threshold;
  (kind.isCode ? data.Filters.Language : data.Filters.Source) = filter;
  // Comes after parsing, which has already shortened long texts, so truncation cannot cut through
  // a highlight.
  highlightKeywordsInResults(data, query);

  views::Html w(16 * 1024);
  views::SearchResults(w, data);
  writeHTML(res, 200, std::move(w).str());
  finish(true);
  c.logger.Info()
      .Int("results_count", data.Total)
      .Int("duration_ms", elapsedMs(start))
      .Msg(kind.completedMessage);
}

}  // namespace

// With limit 8, "hello big world" has the head "hello bi", is cut at the blank and gives
// "hello...". The dots are added on top, so the result can be up to limit + 3 bytes long. A word
// that ends exactly at the limit is still dropped if a blank precedes it.
std::string truncateSnippet(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string_view head = text.substr(0, limit);
  const size_t blank = head.rfind(' ');
  // A blank at position 0 is not used, since cutting there would leave nothing but the dots.
  // Cutting at a later one cannot split a UTF-8 character.
  if (blank != std::string_view::npos && blank > 0) {
    head = head.substr(0, blank);
  } else {
    head = base::Utf8Prefix(text, limit);
  }
  return std::string(head) + "...";
}

views::SearchResultsData parseSearchResults(const velmo::v1::ToolResponse& reply,
                                            std::string_view query, bool isCode) {
  views::SearchResultsData data;
  data.Query = query;
  data.TotalIndexed = -1;
  // A reply without structured data or without a "results" list is not an error: it gives zero
  // hits, with the query still filled in.
  if (!reply.has_structured()) return data;
  const auto* list = listField(reply.structured(), "results");
  if (list == nullptr) return data;
  for (const auto& item : list->values()) {
    // Entries that are not objects are skipped, and Total, taken from the list after the loop,
    // does not count them. An object with missing fields is kept, with empty strings and a score
    // of 0.
    if (!item.has_struct_value()) continue;
    const auto& s = item.struct_value();
    views::SearchResult r;
    r.IsCode = isCode;
    r.FileName = stringField(s, "file_name").value_or("");
    r.FilePath = stringField(s, "file_path").value_or("");
    r.Language = stringField(s, "language").value_or("");
    r.Source = stringField(s, "source").value_or("");
    r.Score = numberField(s, "score").value_or(0);
    if (auto snippet = stringField(s, "snippet")) {
      r.Snippet = std::move(*snippet);
    } else if (auto text = stringField(s, "text")) {
      r.Snippet = truncateSnippet(*text, kTextSnippetLimit);
    }
    data.Results.push_back(std::move(r));
  }
  data.Total = static_cast<int64_t>(data.Results.size());
  return data;
}

void searchPageHandler(const http::Request& req, http::Response& res, const Console& c) {
  const auto start = Clock::now();
  c.logger.Info().Str("remote_addr", req.remote_addr).Msg("Search page request");

  // Only the readable pairs of the address pre-fill the form.
  const Form fields = parseForm(req);
  views::SearchFormData form;
  form.Query = fields.trimmed("q");
  // Any value but "code", including none, selects documents, the same rule the POST on this
  // address follows.
  form.SearchType = fields.trimmed("type") == "code" ? "code" : "documents";
  form.Source = fields.trimmed("source");
  form.TopK = kDefaultTopK;
  form.ScoreThreshold = kDefaultThreshold;
  form.Ranking = backendRanking(c.client);

  views::Html w(48 * 1024);
  // The null pointer stands in the place of results, as this handler runs no search.
  views::Layout(w, "Search", [&form](views::Html& h) { views::Search(h, form, nullptr); });
  writeHTML(res, 200, std::move(w).str());
  c.logger.Info().Int("duration_ms", elapsedMs(start)).Msg("Search page request completed");
}

void codeSearchHandler(const http::Request& req, http::Response& res, const Console& c) {
  runSearch(kCode, parseForm(req), req, res, c);
}

void documentSearchHandler(const http::Request& req, http::Response& res, const Console& c) {
  runSearch(kDocuments, parseForm(req), req, res, c);
}

void addSearchRoutes(ConsoleRoutes& routes) {
  routes.add("/ui/search", {"GET", "POST"},
             [](const http::Request& req, http::Response& res, const Console& c) {
               if (req.method == "GET") return searchPageHandler(req, res, c);
               // Parsed here because the type must be known before a kind can be chosen, then
               // handed on so the body is read once. A form that failed to parse is passed along
               // too, and runSearch answers it with the error box.
               const Form form = parseForm(req);
               runSearch(form.trimmed("type") == "code" ? kCode : kDocuments, form, req, res, c);
             });
  // These two addresses fix the kind themselves, so a "type" field in the form has no effect on
  // them.
  routes.post("/ui/search/code", codeSearchHandler);
  routes.post("/ui/search/documents", documentSearchHandler);
}

}  // namespace velmo::webui
