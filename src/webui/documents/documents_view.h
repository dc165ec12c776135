// The documents page: summary cards, the sources tab (one card per source, delete dialog) and
// the files tab (filters, a paged table with selection that survives paging, preview and delete
// dialogs). DocumentsTable alone is also the answer to the files tab's htmx requests.
// Pure functions of the page records; every inserted value goes through the escaping writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "webui/frame/html.h"
#include "webui/frame/ranking.h"

namespace velmo::webui::views {

struct DocumentInfo {
  std::string FilePath;  // the document's key in the knowledge base
  std::string FileName;
  std::string Source;
  std::string FileType;  // "code" for source code; anything else is a document
  std::string Language;
  int64_t ChunkCount = 0;
};

struct SourceInfo {
  std::string Name;  // never empty
  int64_t DocCount = 0;
  int64_t ChunkCount = 0;
  std::string LastIngested;    // relative age text, or empty
  std::string LastIngestedAt;  // the backend's own time stamp, for sorting by recency
};

struct SourcesPageData {
  std::vector<SourceInfo> Sources;
  int64_t TotalDocs = 0;  // over every entry of the reply, named or not
  int64_t TotalChunks = 0;
};

struct DocumentsPageData {
  std::vector<DocumentInfo> Documents;  // the current page, in the backend's order
  std::vector<std::string> Sources;     // names offered in the source filter
  int64_t TotalCount = 0;
  int64_t FilteredCount = 0;
  int64_t CurrentPage = 1;
  int64_t TotalPages = 1;
  int64_t PageSize = 50;
  std::string Query;
  std::string Source;
  std::string FileType;  // "", "document" or "code"
  std::string SortBy = "name";
  bool SortDesc = false;
  SourcesPageData SourcesInfo;        // whole page only
  std::string ActiveTab;              // "files" or "sources"; whole page only
  std::string Error;                  // a failed listing: shown in place of the table
  bool BackendDown = false;           // the listing failed because the backend did not answer
  bool BackendNotResponding = false;  // ... because it gave no answer within the deadline
  BackendRanking Ranking;             // says where a delete takes the chunks from; whole page only
};

inline constexpr size_t kSourceNameMax = 40;
inline constexpr size_t kTableSourceMax = 30;

// The text when it has at most max bytes, else its first max - 3 bytes (never splitting a
// character) and "...".
std::string truncateSourceName(std::string_view text, size_t max);

std::string_view docTypeBadgeClass(std::string_view fileType);
std::string docTypeLabel(const DocumentInfo& doc);
// The folder part of a document's path (before its last "/" or "\\"); empty for a bare name.
std::string_view docFolder(std::string_view filePath);
// Page numbers to show in the pager; -1 stands for an ellipsis.
std::vector<int64_t> paginationRange(int64_t current, int64_t total);
// The address of a page of the table with the record's filters.
std::string documentsFilterURL(int64_t page, const DocumentsPageData& d);

void Documents(Html& w, const DocumentsPageData& d);
// The three totals at the top of the page, also the whole answer to "/ui/documents/stats".
void DocumentsStats(Html& w, const SourcesPageData& s);
// The page when the backend does not answer: its header and the notice with the RPC's text.
// running: the backend runs but did not answer in time (else it does not run at all).
void DocumentsBackendDown(Html& w, std::string_view detail, bool running = false);
// The Files tab's source filter again, swapped in place of the old one out of band with a
// refreshed table, so a source whose last document went is no longer offered.
void SourceFilterRefresh(Html& w, const DocumentsPageData& d);
void DocumentsSourcesTab(Html& w, const std::vector<SourceInfo>& sources);
void SourcesEmptyState(Html& w);
void DocumentsFilesTab(Html& w, const DocumentsPageData& d);
void DocumentsTable(Html& w, const DocumentsPageData& d);
void DocumentsEmptyState(Html& w, int64_t total);
void docTypeIcon(Html& w, std::string_view fileType);

}  // namespace velmo::webui::views
