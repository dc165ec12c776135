#include "ingestion/log_patterns.h"

#include <array>
#include <cstdlib>
#include <memory>

namespace velmo::ingestion {
namespace {

// The three index phases take a vector-store backend's words (embeddings, Qdrant) and those of a
// backend that keeps a full-text index (indexing, index), each logging what it really does.
constexpr std::array<const char*, kIngestionPatternCount> kPatternTexts = {
    R"(File (\d+)/(\d+).*-\s*(.+)$)",
    R"(Found (\d+) files to ingest)",
    R"(completed[^\[]*\[job=([a-z0-9-]+)\])",
    R"(failed[^\[]*\[job=([a-z0-9-]+)\])",
    R"(skipped[^\[]*\[job=([a-z0-9-]+)\])",
    R"(completed[^\[]*\[job=([a-z0-9-]+)\])",
    R"(failed[^\[]*\[job=([a-z0-9-]+)\])",
    R"(Background directory ingestion completed for '(.+?)')",
    R"(Background directory ingestion failed for '(.+?)')",
    R"(Error ingesting directory (.+?):)",
    R"(Background ingestion completed for '(.+?)')",
    R"(Background ingestion skipped for '(.+?)')",
    R"(Background ingestion failed for '(.+?)')",
    R"(Processing document:\s*(.+)$)",
    R"(Successfully ingested file:\s*(.+)$)",
    R"(File already ingested:\s*(.+)$)",
    R"(Document with same content already ingested:\s*(.+)$)",
    R"(Error ingesting file (.+?):)",
    R"(Chunking complete: chunks=(\d+), duration_ms=([0-9.]+))",
    R"((?:Generating embeddings|Indexing chunks): chunks=(\d+))",
    R"((?:Embeddings|Indexing) complete: chunks=(\d+), duration_ms=([0-9.]+))",
    R"((?:Qdrant|Index) insert complete: chunks=(\d+), duration_ms=([0-9.]+))",
    R"(Ingestion complete: path=(.+?), chunks=(\d+), total_ms=([0-9.]+))",
    R"(Docling page processed: (\d+)(?:/(\d+))?)",
    R"(Docling converting: step=(\d+))",
    R"(Backup progress: (\d+)% - (.+) \[job=([a-z0-9-]+)\])",
    R"(Restore progress: (\d+)% - (.+) \[job=([a-z0-9-]+)\])",
};

// Compiled in order; a pattern that does not compile is a programming error, caught at start.
const std::array<const re2::RE2*, kIngestionPatternCount>& compiled() {
  static const auto* patterns = [] {
    auto* out = new std::array<const re2::RE2*, kIngestionPatternCount>();
    for (int i = 0; i < kIngestionPatternCount; ++i) {
      auto* re = new re2::RE2(kPatternTexts[i]);
      if (!re->ok()) std::abort();
      (*out)[i] = re;
    }
    return out;
  }();
  return *patterns;
}

// Compile when the program starts, as the watcher's first line must not pay for it.
[[maybe_unused]] const bool kCompiledAtStart = (compiled(), true);

}  // namespace

const re2::RE2& ingestionLogPattern(int n) { return *compiled().at(n - 1); }

}  // namespace velmo::ingestion
