// Turns the backend's document and source listings into the documents page's records. Missing
// or ill-typed keys leave a field empty or 0; the entry is kept all the same.
#pragma once

#include <cstdint>
#include <string>

#include "velmo.pb.h"
#include "webui/documents/documents_view.h"

namespace velmo::webui {

struct DocumentsQuery {
  int64_t page = 1;
  int64_t pageSize = 50;
  std::string query;
  std::string source;
  std::string fileType;
  std::string sortBy = "name";
  bool sortDesc = false;
};

// reply may be null. The page is clamped to the last page; SourcesInfo and ActiveTab stay empty.
// The reply's error flag is the caller's business.
views::DocumentsPageData parseDocumentsData(const velmo::v1::ToolResponse* reply,
                                            const DocumentsQuery& q);

// The named sources in the reply's order and the totals over every entry. When no entry has a
// name, source names are read from the reply's text lines ("Source: name").
views::SourcesPageData parseSourcesData(const velmo::v1::ToolResponse& reply);

}  // namespace velmo::webui
