/*
 * Converts the backend's structured replies into the records the documents and sources views draw.
 * Each parser reads keys through typed field readers and puts an empty string or 0 where a reader
 * finds nothing, so a faulty entry does not spoil the listing. The document parser first copies
 * the query back and then works out the page numbers; the source parser adds up totals and falls
 * back to the reply's plain text when no named source was found.
 */
#include "webui/documents/documents_data.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string_view>

#include "base/text.h"
#include "webui/documents/timestamp.h"
#include "webui/frame/structured.h"

namespace velmo::webui {

namespace {

using google::protobuf::Struct;

// The first key, else the second when the first is absent or of another kind.
template <class Read>
auto eitherKey(const Struct& s, std::string_view first, std::string_view second, Read read) {
  // The test is for presence, not for the value: a 0 read under the first key is kept and the
  // second key is not consulted.
  auto value = read(s, first);
  return value ? value : read(s, second);
}

views::DocumentInfo documentOf(const Struct& o) {
  views::DocumentInfo doc;
  doc.FilePath = stringField(o, "file_path").value_or("");
  doc.FileName = stringField(o, "file_name").value_or("");
  doc.Source = stringField(o, "source").value_or("");
  doc.FileType = stringField(o, "file_type").value_or("");
  doc.Language = stringField(o, "language").value_or("");
  doc.ChunkCount = intField(o, "chunk_count").value_or(0);
  return doc;
}

// Totals of absurd backend figures stop at the largest value instead of wrapping.
void addTo(int64_t& total, int64_t n) {
  // An addition can overflow only when both operands have the same sign, so the sign of n tells
  // which limit was passed.
  if (__builtin_add_overflow(total, n, &total)) {
    total = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

// "... Source: name ..." lines: the text between the first and the second colon.
void sourcesFromText(const std::string& text, views::SourcesPageData& out) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("source") == std::string::npos && line.find("Source") == std::string::npos) {
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // For "Source: notes: 12 chunks" the colons are at 6 and 13, so the 6 characters " notes" are
    // cut out and trimmed to "notes". Without a second colon the rest of the line is taken.
    const auto next = line.find(':', colon + 1);
    std::string name(base::TrimSpace(std::string_view(line).substr(
        colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1)));
    if (name.empty()) continue;
    views::SourceInfo info;
    info.Name = std::move(name);
    out.Sources.push_back(std::move(info));
  }
}

}  // namespace

views::DocumentsPageData parseDocumentsData(const velmo::v1::ToolResponse* reply,
                                            const DocumentsQuery& q) {
  views::DocumentsPageData d;
  // The query is copied before the reply is looked at, so the filter bar keeps its values and the
  // page number even when there is no reply.
  d.CurrentPage = q.page;
  d.PageSize = q.pageSize;
  d.Query = q.query;
  d.Source = q.source;
  d.FileType = q.fileType;
  d.SortBy = q.sortBy;
  d.SortDesc = q.sortDesc;
  if (reply == nullptr || !reply->has_structured()) return d;
  const Struct& s = reply->structured();

  // Counts cannot be negative; a backend that says so gets 0.
  d.TotalCount = std::max<int64_t>(0, intField(s, "total_count").value_or(0));
  d.FilteredCount = std::max<int64_t>(0, intField(s, "filtered_count").value_or(0));
  // Rounds up: 101 documents at 50 per page give 2 plus 1 for the remainder, so 3 pages. The
  // PageSize test prevents a division by zero.
  if (d.FilteredCount > 0 && d.PageSize > 0) {
    d.TotalPages = d.FilteredCount / d.PageSize + (d.FilteredCount % d.PageSize != 0 ? 1 : 0);
  }
  // Needs TotalPages from just above. A request for page 9 of 3 becomes page 3, as can happen
  // after deletes.
  d.CurrentPage = std::min(d.CurrentPage, d.TotalPages);

  if (const auto* sources = listField(s, "sources")) {
    for (const auto& v : sources->values()) {
      if (v.has_string_value()) d.Sources.push_back(v.string_value());
    }
  }
  if (const auto* docs = listField(s, "documents")) {
    for (const auto& v : docs->values()) {
      if (v.has_struct_value()) d.Documents.push_back(documentOf(v.struct_value()));
    }
  }
  return d;
}

views::SourcesPageData parseSourcesData(const velmo::v1::ToolResponse& reply) {
  views::SourcesPageData out;
  const auto* list = reply.has_structured() ? listField(reply.structured(), "sources") : nullptr;
  if (list != nullptr) {
    for (const auto& v : list->values()) {
      if (!v.has_struct_value()) continue;
      const Struct& e = v.struct_value();
      views::SourceInfo info;
      info.Name = eitherKey(e, "source", "name", stringField).value_or("");
      info.DocCount = eitherKey(e, "document_count", "doc_count", intField).value_or(0);
      info.ChunkCount = eitherKey(e, "chunk_count", "chunks", intField).value_or(0);
      info.LastIngestedAt = eitherKey(e, "last_ingested", "updated_at", stringField).value_or("");
      info.LastIngested = formatTimestamp(info.LastIngestedAt);
      // Totals are added before the name is checked, so nameless entries count too, and before
      // info is moved from.
      addTo(out.TotalDocs, info.DocCount);
      addTo(out.TotalChunks, info.ChunkCount);
      if (!info.Name.empty()) out.Sources.push_back(std::move(info));
    }
  }
  // Names found in the text join totals that still come from the structured entries.
  if (out.Sources.empty() && !reply.text().empty()) sourcesFromText(reply.text(), out);
  return out;
}

}  // namespace velmo::webui
