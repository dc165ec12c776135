// The fixed set of backend log-line patterns the ingestion watcher relies on, compiled once for
// the life of the process (RE2: linear time on any backend line). Numbered 1..27 as below.
#pragma once

#include <re2/re2.h>

namespace velmo::ingestion {

enum IngestionPattern : int {
  kFileProgress = 1,      // "File N/T ... - name"
  kFoundFiles = 2,        // "Found N files to ingest"
  kJobCompletedFile = 3,  // completed ... [job=ID]
  kJobFailedFile = 4,     // failed ... [job=ID]
  kJobSkipped = 5,        // skipped ... [job=ID]
  kJobCompletedDir = 6,   // same text as 3
  kJobFailedDir = 7,      // same text as 4
  kDirCompleted = 8,
  kDirFailed = 9,
  kDirError = 10,
  kBgCompleted = 11,
  kBgSkipped = 12,
  kBgFailed = 13,
  kProcessingDocument = 14,
  kSuccessfullyIngested = 15,
  kAlreadyIngested = 16,
  kSameContentIngested = 17,
  kFileError = 18,
  kChunkingComplete = 19,
  kGeneratingEmbeddings = 20,
  kEmbeddingsComplete = 21,
  kQdrantInsertComplete = 22,
  kIngestionComplete = 23,
  kDoclingPage = 24,
  kDoclingStep = 25,
  kBackupProgress = 26,
  kRestoreProgress = 27,
};

inline constexpr int kIngestionPatternCount = 27;

// Pattern number n (1..27); compiled on first use, never freed.
const re2::RE2& ingestionLogPattern(int n);

}  // namespace velmo::ingestion
