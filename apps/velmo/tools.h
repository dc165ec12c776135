// The server's 19 MCP tools. Fifteen forward their input to one backend RPC under its deadline
// and map the ToolResponse with toolResultFromResponse; get_job_status, the two resource tools
// and get_system_metrics answer from the server itself. Every call is recorded in the metrics
// collector under the tool's name. Handlers keep no state between calls; the client, collector
// and logger handed to addTools must outlive the MCP server.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "jobs/ingestion_job.h"
#include "logging/logger.h"
#include "mcp/server.h"
#include "metrics/collector.h"
#include "pythonclient/client.h"
#include "velmo.pb.h"
#include "webui/frame/ranking.h"

namespace velmo::app {

struct EmptyInput {};
struct SearchApiDocsInput {
  std::string query;
  int64_t top_k = 0;
  bool use_semantic = false;
};
struct GetClassInfoInput {
  std::string class_name;
  std::string member_type;
};
struct GetClassHierarchyInput {
  std::string class_name;
};
struct GetFunctionDetailsInput {
  std::string function_name;
};
struct SearchDocumentsInput {
  std::string query;
  int64_t top_k = 0;
  double score_threshold = 0;
  std::string source;
};
struct SearchCodeInput {
  std::string query;
  int64_t top_k = 0;
  double score_threshold = 0;
  std::string language;
};
struct IngestDocumentsDirectoryInput {
  std::string directory_path;
  std::string source;
  bool force = false;
  bool sync = false;
};
struct ListDocumentSourcesInput {
  int64_t limit = 0;
  int64_t offset = 0;
  std::string name_query;
};
struct IngestFileInput {
  std::string file_path;
  std::string source;
  bool force = false;
};
struct GetJobStatusInput {
  std::string job_id;
};
struct ListResourceFilesInput {
  int64_t limit = 0;
  int64_t offset = 0;
};
struct GetResourceFileInput {
  std::string filename;
};
struct CreateBackupInput {
  std::string output_dir;
  std::string label;
};
struct RestoreBackupInput {
  std::string backup_path;
  std::string old_encryption_key;
};
struct ListBackupsInput {
  std::string backups_dir;
};

// A failed call gives "Error: <status>"; no reply "Error: empty response"; otherwise the reply's
// text, else its error, else "OK", its error flag and its structured object. Either pointer
// may be null.
mcp::ToolResult toolResultFromResponse(const velmo::v1::ToolResponse* response,
                                       const grpc::Status* error);
mcp::ToolResult toolResultFromResponse(const pythonclient::Client::Reply& reply);

// "mcp-" + 8 + "-" + 8 lower-case hex digits from the secure random source.
std::string newMCPJobID();

// The get_job_status text of a job at the moment now.
std::string jobStatusText(const jobs::IngestionJob& job, jobs::TimePoint now);

// The descriptions that speak of how the backend searches and what it stores: in the words
// for a vector store (embeddings, Qdrant) only for a backend that reports one.
struct ToolTexts {
  std::string searchDocuments, searchCode, scoreThreshold, useSemantic;
  std::string collectionInfo, listSources, createBackup, restoreBackup;
};
ToolTexts toolTexts(const webui::BackendRanking& ranking);

// ranking: what the running backend reported of its search (webui::backendRanking).
void addTools(mcp::Server& server, const config::Config& cfg, pythonclient::Client& client,
              metrics::Collector& collector, const logging::Logger& logger,
              const webui::BackendRanking& ranking = {});

}  // namespace velmo::app
