/*
 * Turns calls of the server's MCP tools into backend RPCs or local answers, and the outcome back
 * into tool results. addTools builds a short-lived Tools object, whose Register hands each tool's
 * description, input fields and handler to the MCP server through one of three wrappers: rpcTool,
 * ingestionTool or localTool. On a call the wrapper runs the tool's lambda on the filled input
 * record, times it and records the outcome in the shared metrics collector; RPC replies pass
 * through toolResultFromResponse on the way. An ingestion call also creates a job id that links
 * the tracker, the backend request and a later get_job_status call. The handlers outlive the Tools
 * object, so they must not capture it.
 */
#include "tools.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/duration.h"
#include "base/random.h"
#include "base/text.h"
#include "ingestion/job_hooks.h"
#include "ingestion/job_state.h"
#include "pythonclient/repeat_rule.h"
#include "resources.h"

namespace velmo::app {
namespace {

using Clock = std::chrono::steady_clock;
using mcp::Field;
using mcp::InputSpec;
using mcp::ToolResult;

// Texts shared by several input records.
constexpr const char* kTopKMax = "Maximum number of results to return (default: 5)";
constexpr const char* kLimit = "Max results (0 for all)";
constexpr const char* kOffset = "Offset";

// Uses the steady clock, so a change of the system time during a call cannot make a duration jump
// or turn negative.
std::chrono::nanoseconds since(Clock::time_point start) { return Clock::now() - start; }

// A tool input cannot tell 0 from a left-out threshold, and the description promises the
// default for the latter: 0 is not sent, which the backend reads as "use the default". Any
// other value goes as given (the backend says when it is out of range).
template <class Request>
void setThreshold(Request& req, double threshold) {
  // -0.0 compares equal to 0 and is left out too, while a negative value such as -0.2 is sent as
  // it stands.
  if (threshold != 0) req.set_score_threshold(threshold);
}

// A JSON integer past the RPC's 32-bit field saturates instead of wrapping, so the backend
// sees it out of range (and says so) rather than as some smaller valid number.
int32_t toInt32(int64_t value) {
  // For example, 4294967301 becomes 2147483647 here, where a plain cast would wrap it to 5. The
  // explicit int64_t makes clamp compare in 64 bits; the bounds are 32-bit and would otherwise not
  // match the value's type.
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Halves away from zero, as the duration line promises.
std::chrono::seconds roundToSeconds(std::chrono::nanoseconds d) {
  using std::chrono::nanoseconds;
  // duration_cast cuts toward zero, so half a second is added first to turn cutting into rounding:
  // 2.4 s becomes 2.9 and gives 2, 2.5 s becomes 3.0 and gives 3.
  constexpr nanoseconds half = std::chrono::milliseconds(500);
  // A negative duration is rounded as its positive mirror and negated again: -1.5 s gives 1.5 +
  // 0.5 = 2, so -2. Adding half directly would give -1.
  if (d < nanoseconds::zero()) return -std::chrono::duration_cast<std::chrono::seconds>(-d + half);
  return std::chrono::duration_cast<std::chrono::seconds>(d + half);
}

// Declared ahead because structToJson and valueToJson call each other for nested objects.
nlohmann::json valueToJson(const google::protobuf::Value& v);

// Numbers keep the form the protobuf JSON printer gives them (shortest of %.15g and %.17g that
// reads back exactly): written without exponent, an integral value is a JSON integer.
nlohmann::json numberToJson(double d) {
  // JSON has no literal for NaN or infinity, and the JSON library would write such a double as
  // null. The strings keep the three cases apart.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // A value with a fraction, such as 0.5, stays a double; the rest of the function only decides
  // how whole numbers are stored.
  if (d != std::trunc(d)) return d;
  const double mag = std::fabs(d);
  // A whole number below 1e15 has at most 15 digits, so %.15g writes it exactly and without an
  // exponent.
  bool integral = mag < 1e15;
  // From 1e17 up, both formats need an exponent, so those values skip this test and stay doubles.
  if (!integral && mag < 1e17) {
    // %.15g writes these with an exponent; only when that loses digits does %.17g (plain
    // digits below 1e17) take over.
    char buf[32];
    // 1e15 prints as "1e+15" and reads back exactly, so it stays a double. 1234567890123456 prints
    // as "1.23456789012346e+15", which reads back as 1234567890123460; the mismatch makes it an
    // integer.
    std::snprintf(buf, sizeof(buf), "%.15g", d);
    integral = std::strtod(buf, nullptr) != d;
  }
  if (!integral) return d;
  // The magnitude is below 1e17 here, so both casts fit in 64 bits. Negative values need the
  // signed type, since converting a negative double to an unsigned integer is undefined.
  if (d < 0) return static_cast<int64_t>(d);
  return static_cast<uint64_t>(d);  // -0 included: it reads back as a plain 0
}

// Starts from an explicit object, so a struct without fields gives {} and not null. The protobuf
// map is walked in no fixed order, but nlohmann::json keeps its keys sorted, so equal structs give
// equal output.
nlohmann::json structToJson(const google::protobuf::Struct& s) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : s.fields()) {
    // A value with no kind set is dropped along with its key. An explicit null is a kind of its
    // own and is kept as null by valueToJson.
    if (value.kind_case() == google::protobuf::Value::KIND_NOT_SET) continue;
    out[key] = valueToJson(value);
  }
  return out;
}

// Converts one value by its kind and recurses for structs and lists, so the call depth follows the
// nesting of the message.
nlohmann::json valueToJson(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNumberValue:
      return numberToJson(v.number_value());
    case google::protobuf::Value::kStringValue:
      return v.string_value();
    case google::protobuf::Value::kBoolValue:
      return v.bool_value();
    case google::protobuf::Value::kStructValue:
      return structToJson(v.struct_value());
    case google::protobuf::Value::kListValue: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.list_value().values()) {
        // Unset items are left out as they are in structs, which moves later items forward: 1,
        // unset, 3 becomes [1, 3].
        if (item.kind_case() != google::protobuf::Value::KIND_NOT_SET) {
          out.push_back(valueToJson(item));
        }
      }
      return out;
    }
    // Reached for an explicit null. The two callers in this conversion filter out unset values
    // before they get here.
    default:
      return nullptr;
  }
}

// Only needed while the tools are being registered. A handler that captured this, or read a member
// through it, would use a destroyed object on its first call, so each wrapper copies what it needs
// into the lambda or binds a reference to the object behind a member.
class Tools {
 public:
  Tools(mcp::Server& server, const config::Config& cfg, pythonclient::Client& client,
        metrics::Collector& collector, const logging::Logger& logger, ToolTexts texts)
      : server_(server),
        cfg_(cfg),
        client_(client),
        collector_(collector),
        logger_(logger),
        texts_(std::move(texts)) {}

  // Meant to run once per server. The tool names given here are also the keys under which the
  // metrics are recorded.
  void Register() {
    // A local reference lets the lambdas capture the client itself. Naming client_ inside them
    // would need this, which is gone by the time a tool is called.
    auto& client = client_;
    // Copied, so handlers that capture cfg or one of its fields carry their own settings and do
    // not depend on the caller's config staying alive.
    const auto cfg = cfg_;

    rpcTool<SearchApiDocsInput>(
        "search_api_docs", "Search API documentation with natural language queries.",
        {{"query", &SearchApiDocsInput::query, "Search query", true},
         {"top_k", &SearchApiDocsInput::top_k, "Number of results to return"},
         {"use_semantic", &SearchApiDocsInput::use_semantic, texts_.useSemantic}},
        [&client](const auto& ctx, const SearchApiDocsInput& in) {
          velmo::v1::SearchApiDocsRequest req;
          req.set_query(in.query);
          // top_k, like limit and offset further down, is 64 bits wide in the input record and has
          // to go through toInt32 to reach the request field without wrapping.
          req.set_top_k(toInt32(in.top_k));
          req.set_use_semantic(in.use_semantic);
          return client.SearchApiDocs(ctx, req);
        },
        [logger = logger_](const SearchApiDocsInput& in, std::chrono::nanoseconds took, bool ok) {
          // Logs top_k as the caller gave it, not the clamped value that was sent, so an
          // out-of-range input stays visible. This runs after the reply is mapped, and ok is false
          // for a backend-reported error as well as for a failed RPC.
          nlohmann::json params = {{"top_k", in.top_k}, {"use_semantic", in.use_semantic}};
          // What people search for stays out of the log unless debugging is asked for.
          if (logger.Debug().enabled()) params["query"] = in.query;
          logger.LogRequest("search_api_docs", took, ok, params);
        });

    rpcTool<GetClassInfoInput>(
        "get_class_info", "Get detailed information about a class.",
        {{"class_name", &GetClassInfoInput::class_name, "Class name", true},
         {"member_type", &GetClassInfoInput::member_type, "Member type filter"}},
        [&client](const auto& ctx, const GetClassInfoInput& in) {
          velmo::v1::GetClassInfoRequest req;
          req.set_class_name(in.class_name);
          req.set_member_type(in.member_type);
          return client.GetClassInfo(ctx, req);
        });

    rpcTool<GetClassHierarchyInput>(
        "get_class_hierarchy", "Get the inheritance hierarchy for a class.",
        {{"class_name", &GetClassHierarchyInput::class_name, "Class name", true}},
        [&client](const auto& ctx, const GetClassHierarchyInput& in) {
          velmo::v1::GetClassHierarchyRequest req;
          req.set_class_name(in.class_name);
          return client.GetClassHierarchy(ctx, req);
        });

    rpcTool<GetFunctionDetailsInput>(
        "get_function_details", "Get detailed information about a function or method.",
        {{"function_name", &GetFunctionDetailsInput::function_name, "Function name", true}},
        [&client](const auto& ctx, const GetFunctionDetailsInput& in) {
          velmo::v1::GetFunctionDetailsRequest req;
          req.set_function_name(in.function_name);
          return client.GetFunctionDetails(ctx, req);
        });

    rpcTool<EmptyInput>(
        "explore_graph_stats", "Get statistics about the API documentation graph.", {},
        [&client](const auto& ctx, const EmptyInput&) { return client.ExploreGraphStats(ctx); });

    rpcTool<SearchDocumentsInput>(
        "search_documents", texts_.searchDocuments,
        {{"query", &SearchDocumentsInput::query,
          "Natural language query describing what you're looking for (e.g., 'how to configure "
          "TLS', 'installation steps', 'API rate limits'). NOT a file path or wildcard pattern.",
          true},
         {"top_k", &SearchDocumentsInput::top_k, kTopKMax},
         {"score_threshold", &SearchDocumentsInput::score_threshold, texts_.scoreThreshold},
         {"source", &SearchDocumentsInput::source,
          "Filter results by source/category (e.g., 'kubernetes', 'docker'). Leave empty to "
          "search all sources."}},
        [&client](const auto& ctx, const SearchDocumentsInput& in) {
          velmo::v1::SearchDocumentsRequest req;
          req.set_query(in.query);
          req.set_top_k(toInt32(in.top_k));
          setThreshold(req, in.score_threshold);
          req.set_source(in.source);
          return client.SearchDocuments(ctx, req);
        });

    rpcTool<SearchCodeInput>(
        "search_code", texts_.searchCode,
        {{"query", &SearchCodeInput::query,
          "Natural language or technical query (e.g., 'subroutine that computes velocity', "
          "'MyFunctionName', 'error handling logic'). NOT a file path or wildcard pattern.",
          true},
         {"top_k", &SearchCodeInput::top_k, kTopKMax},
         {"score_threshold", &SearchCodeInput::score_threshold, texts_.scoreThreshold},
         {"language", &SearchCodeInput::language,
          "Filter results by programming language (e.g., 'python', 'fortran', 'cpp'). Leave "
          "empty to search all languages."}},
        [&client](const auto& ctx, const SearchCodeInput& in) {
          velmo::v1::SearchCodeRequest req;
          req.set_query(in.query);
          req.set_top_k(toInt32(in.top_k));
          setThreshold(req, in.score_threshold);
          req.set_language(in.language);
          return client.SearchCode(ctx, req);
        });

    // The type "directory" given to the job matters later: jobStatusText prints file counts and
    // lists only for "directory" and "batch". The lambda after it picks the path the job is
    // tracked under.
    ingestionTool<IngestDocumentsDirectoryInput>(
        "ingest_documents_directory",
        "Batch ingest all supported files from any directory. Accepts an absolute path to any "
        "folder on the system. Files are automatically classified by extension: code files (.py, "
        ".go, .js, etc.) are mirrored into data/code/<dirname>/... and ingested into the code "
        "collection; all other supported formats (.pdf, .md, .docx, etc.) are mirrored into "
        "data/documents/<dirname>/... and ingested into the document collection. Runs "
        "asynchronously — returns a job ID immediately. Use get_job_status to monitor progress.",
        {{"directory_path", &IngestDocumentsDirectoryInput::directory_path,
          "Absolute path to the directory to ingest (e.g. /home/user/myproject). Files are "
          "classified by extension and mirrored into data/code or data/documents before "
          "ingestion.",
          true},
         {"source", &IngestDocumentsDirectoryInput::source,
          "Optional source tag applied to all ingested files (e.g. 'myproject'). If omitted, "
          "source is derived from the directory structure."},
         {"force", &IngestDocumentsDirectoryInput::force,
          "If true, re-ingest files even if they were previously ingested."},
         {"sync", &IngestDocumentsDirectoryInput::sync,
          "If true, wait for ingestion to complete before returning (default: false, runs "
          "asynchronously)."}},
        "directory", [](const IngestDocumentsDirectoryInput& in) { return in.directory_path; },
        [&client, cfg](const auto& ctx, const IngestDocumentsDirectoryInput& in,
                       const std::string& jobID) {
          velmo::v1::IngestDocumentsDirectoryRequest req;
          req.set_directory_path(in.directory_path);
          req.set_source(in.source);
          req.set_force(in.force);
          // sync is only passed on. The handler does the same in both cases: it waits for the RPC
          // to return and then adds the job id.
          req.set_sync(in.sync);
          // Has to be the id that was given to the tracker before this call; with another one,
          // get_job_status would look up a job the backend is not working under.
          req.set_job_id(jobID);
          // Ingestion calls pass their own timeout, separate from the one for backups and from
          // calls that name none.
          return client.IngestDocumentsDirectory(ctx, req, cfg.PythonGRPCIngestionTimeout);
        });

    rpcTool<EmptyInput>("get_document_collection_info", texts_.collectionInfo, {},
                        [&client](const auto& ctx, const EmptyInput&) {
                          return client.GetDocumentCollectionInfo(ctx);
                        });

    rpcTool<ListDocumentSourcesInput>(
        "list_document_sources", texts_.listSources,
        {{"limit", &ListDocumentSourcesInput::limit, kLimit},
         {"offset", &ListDocumentSourcesInput::offset, kOffset},
         {"name_query", &ListDocumentSourcesInput::name_query, "Filter by name"}},
        [&client](const auto& ctx, const ListDocumentSourcesInput& in) {
          velmo::v1::ListDocumentSourcesRequest req;
          req.set_limit(toInt32(in.limit));
          req.set_offset(toInt32(in.offset));
          req.set_name_query(in.name_query);
          return client.ListDocumentSources(ctx, req);
        });

    rpcTool<EmptyInput>(
        "get_supported_formats", "List supported document formats for ingestion.", {},
        [&client](const auto& ctx, const EmptyInput&) { return client.GetSupportedFormats(ctx); });

    // Same path as the directory tool, but with the type "file", so its status text leaves out the
    // counts section.
    ingestionTool<IngestFileInput>(
        "ingest_file",
        "Ingest a single file into the RAG system. Accepts an absolute path or a path under an "
        "allowed ingestion root. The file is automatically classified by extension: code files "
        "(.py, .go, .js, .ts, .cpp, .java, .rs, etc.) go to the code collection; documents (.pdf, "
        ".md, .docx, .txt, .html, etc.) go to the document collection. Runs asynchronously — "
        "returns a job ID immediately. Use get_job_status to monitor progress.",
        {{"file_path", &IngestFileInput::file_path,
          "Absolute path to the file to ingest (e.g. /home/user/docs/guide.pdf). The file is "
          "classified by extension and ingested into the appropriate collection.",
          true},
         {"source", &IngestFileInput::source,
          "Optional source tag applied to the ingested file (e.g. 'myproject'). If omitted, "
          "source is derived from the file path."},
         {"force", &IngestFileInput::force,
          "If true, re-ingest the file even if it was previously ingested."}},
        "file", [](const IngestFileInput& in) { return in.file_path; },
        [&client, cfg](const auto& ctx, const IngestFileInput& in, const std::string& jobID) {
          velmo::v1::IngestFileRequest req;
          req.set_file_path(in.file_path);
          req.set_source(in.source);
          req.set_force(in.force);
          req.set_job_id(jobID);
          return client.IngestFile(ctx, req, cfg.PythonGRPCIngestionTimeout);
        });

    localTool<GetJobStatusInput>(
        "get_job_status",
        "Check the status and progress of an ingestion job. Returns the current status "
        "(processing/completed/failed), progress percentage, and status message. Use this after "
        "calling ingest_file or ingest_documents_directory to monitor progress.",
        {{"job_id", &GetJobStatusInput::job_id,
          "The job ID returned by ingest_file or ingest_documents_directory. Format: "
          "mcp-XXXXXXXX-XXXXXXXX",
          true}},
        [](const GetJobStatusInput& in) {
          // Reads the process-wide tracker, the place where TrackMCPJob enters jobs, and asks the
          // backend nothing.
          auto job = ingestion::globalJobTracker().GetJob(in.job_id);
          // Jobs live in the server's memory: a restart forgets them, which the caller of an
          // id from before the restart needs to hear.
          if (!job) {
            // The two flags run in opposite directions: true marks the tool result as an error,
            // false is the success value that localTool records. The id is caller input, so its
            // control characters are escaped before it is echoed.
            return std::pair{ToolResult::Text("Job not found: " + base::ShowControls(in.job_id) +
                                                  " (jobs are kept until the server restarts)",
                                              true),
                             false};
          }
          // The current time is passed in so that the elapsed time of a running job is taken at
          // the moment of this call.
          return std::pair{ToolResult::Text(jobStatusText(*job, jobs::Clock::now())), true};
        });

    localTool<ListResourceFilesInput>(
        "list_resource_files", "List resource markdown files available in the resources directory.",
        {{"limit", &ListResourceFilesInput::limit, kLimit},
         {"offset", &ListResourceFilesInput::offset, kOffset}},
        [dir = cfg.ResourceDir](const ListResourceFilesInput& in) {
          // limit and offset stay 64 bits wide, as no RPC field is involved. The call is recorded
          // as a success whatever the listing says.
          return std::pair{ToolResult::Text(listResourceFiles(dir, in.limit, in.offset)), true};
        });

    localTool<GetResourceFileInput>(
        "get_resource_file", "Read a resource file from the resources directory.",
        {{"filename", &GetResourceFileInput::filename, "Resource filename", true}},
        [dir = cfg.ResourceDir](const GetResourceFileInput& in) {
          auto file = getResourceFile(dir, in.filename);
          // The error flag goes to the client as it is and inverted to the metrics, so an
          // unreadable file counts as a failed call.
          return std::pair{ToolResult::Text(file.text, file.is_error), !file.is_error};
        });

    // Bound to a local for the same reason as client: the lambda must refer to the collector and
    // not to this object.
    auto& collector = collector_;
    localTool<EmptyInput>(
        "get_system_metrics",
        "Get the in-memory performance metrics of this MCP server: uptime, and per-tool call "
        "counts, failures and durations.",
        {}, [&collector](const EmptyInput&) {
          // Built before this call is recorded, so the summary never counts itself.
          return std::pair{ToolResult::Text(collector.SummaryText()), true};
        });

    rpcTool<CreateBackupInput>(
        "create_backup", texts_.createBackup,
        {{"output_dir", &CreateBackupInput::output_dir,
          "Directory to store the backup (default: data/backups)"},
         {"label", &CreateBackupInput::label, "Optional human-readable label for the backup"}},
        [&client, cfg](const auto& ctx, const CreateBackupInput& in) {
          velmo::v1::CreateBackupRequest req;
          // An empty output_dir is replaced by the configured directory before sending.
          // list_backups does the same with its own field, so by default both tools look at one
          // place; change them together.
          req.set_output_dir(in.output_dir.empty() ? cfg.BackupDefaultDir : in.output_dir);
          req.set_label(in.label);
          return client.CreateBackup(ctx, req, cfg.BackupGRPCTimeout);
        });

    rpcTool<RestoreBackupInput>(
        "restore_backup", texts_.restoreBackup,
        {{"backup_path", &RestoreBackupInput::backup_path,
          "Path to the backup directory containing manifest.json", true},
         {"old_encryption_key", &RestoreBackupInput::old_encryption_key,
          "64-char hex encryption key from the source machine. Required for cross-machine "
          "restore of encrypted backups."}},
        [&client, cfg](const auto& ctx, const RestoreBackupInput& in) {
          velmo::v1::RestoreBackupRequest req;
          req.set_backup_path(in.backup_path);
          // The key goes into the request only. This registration passes no after hook, so unlike
          // search_api_docs its input is not handed to the logger here.
          req.set_old_encryption_key(in.old_encryption_key);
          return client.RestoreBackup(ctx, req, cfg.BackupGRPCTimeout);
        });

    rpcTool<ListBackupsInput>(
        "list_backups",
        "List all available Velmo backups with metadata (timestamp, label, size, encryption "
        "status).",
        {{"backups_dir", &ListBackupsInput::backups_dir,
          "Directory to scan for backups (default: data/backups)"}},
        [&client, cfg](const auto& ctx, const ListBackupsInput& in) {
          velmo::v1::ListBackupsRequest req;
          req.set_backups_dir(in.backups_dir.empty() ? cfg.BackupDefaultDir : in.backups_dir);
          // Passes no timeout, unlike create_backup and restore_backup, which hand over the backup
          // timeout because they move data.
          return client.ListBackups(ctx, req);
        });
  }

 private:
  // Hook that gets the input record, the measured duration and whether the call succeeded, in that
  // order.
  template <class Record>
  using After = std::function<void(const Record&, std::chrono::nanoseconds, bool)>;

  // A tool answered by one RPC: map the reply, record the call, then `after` (if any).
  template <class Record, class Call>
  void rpcTool(std::string name, std::string description, InputSpec<Record> spec, Call call,
               After<Record> after = {}) {
    // A local reference, so that the handler below can capture the collector without capturing
    // this.
    auto& collector = collector_;
    // name is copied and not moved: the lambda in the same argument list copies it as well, and
    // arguments are evaluated in no fixed order, so a move could leave the handler with an empty
    // name.
    server_.AddTool<Record>(
        name, std::move(description), std::move(spec),
        [name, call, after, &collector](const base::Context::Ptr& ctx, const Record& in) {
          const auto start = Clock::now();
          ToolResult result = toolResultFromResponse(call(ctx, in));
          // Measured once, so the metrics and the hook report the same duration, and the time the
          // hook takes is not counted.
          const auto took = since(start);
          // Success is read from the mapped result, which puts a failed RPC, a missing reply and a
          // reply flagged as an error into the same failure count.
          collector.Record(name, took, !result.is_error);
          // Calling an empty std::function throws, and tools registered without a hook have one,
          // so it is tested first.
          if (after) after(in, took, !result.is_error);
          return result;
        });
  }

  // An ingestion: the job is tracked (and watched) before the RPC, under the id the backend
  // gets as job_id; a failed RPC leaves the job to its watcher or deadline.
  template <class Record, class PathOf, class Call>
  void ingestionTool(std::string name, std::string description, InputSpec<Record> spec,
                     std::string jobType, PathOf pathOf, Call call) {
    // As in rpcTool, the handler refers to the collector through this local. It also copies the
    // config and the logger, because TrackMCPJob needs both at call time, when the Tools object no
    // longer exists.
    auto& collector = collector_;
    server_.AddTool<Record>(
        name, std::move(description), std::move(spec),
        [name, jobType, pathOf, call, &collector, cfg = cfg_, logger = logger_](
            const base::Context::Ptr& ctx, const Record& in) {
          const auto start = Clock::now();
          // A new id for each call, so ingesting the same path twice gives two separate jobs.
          const std::string jobID = newMCPJobID();
          // If this came after the RPC, the backend could already be working under an id the
          // tracker has not heard of.
          ingestion::TrackMCPJob(jobID, jobType, pathOf(in), cfg, logger);
          // The raw reply is kept next to the mapped result, because the check below needs the RPC
          // status, which the mapped result holds only as text.
          const auto reply = call(ctx, in, jobID);
          ToolResult result = toolResultFromResponse(reply);
          // Sent, but whether it arrived is unknown: the job it would run under tells.
          if (!result.is_error || (!reply && pythonclient::IsOutcomeUnknown(reply.error()))) {
            // Added as a further text, so the backend's own text and structured object stay
            // unchanged. The leading blank line separates the two when a client joins them.
            result.texts.push_back(
                fmt::format("\n\nJob ID: {}\nUse get_job_status to check progress.", jobID));
          }
          // An RPC with an unknown outcome is counted as a failure even though its result carries
          // a job id.
          collector.Record(name, since(start), !result.is_error);
          return result;
        });
  }

  // A tool answered by the server itself; answer gives the result and the success to record.
  template <class Record, class Answer>
  void localTool(std::string name, std::string description, InputSpec<Record> spec, Answer answer) {
    // Captured by the handler in place of this, as in the other wrappers.
    auto& collector = collector_;
    server_.AddTool<Record>(
        name, std::move(description), std::move(spec),
        [name, answer, &collector](const base::Context::Ptr&, const Record& in) {
          const auto start = Clock::now();
          // answer returns a pair, so a tool decides for itself what counts as a success; this
          // wrapper does not derive it from the result's error flag.
          auto [result, success] = answer(in);
          collector.Record(name, since(start), success);
          return result;
        });
  }

  // The references are read only during registration. The objects behind client_ and collector_
  // are still used by the handlers afterwards, so they have to live as long as the server.
  mcp::Server& server_;
  const config::Config& cfg_;
  pythonclient::Client& client_;
  metrics::Collector& collector_;
  const logging::Logger& logger_;
  // Held by value and const, so Register copies each text out of it and the descriptions do not
  // depend on this object.
  const ToolTexts texts_;
};

}  // namespace

mcp::ToolResult toolResultFromResponse(const velmo::v1::ToolResponse* response,
                                       const grpc::Status* error) {
  // The backend lays its answers out in lines and escapes the names it puts in; anything else
  // that would act rather than show (a terminal sequence, a carriage return, a bidi override)
  // is shown escaped here, whichever backend wrote it.
  if (error != nullptr && !error->ok()) {
    // The flag true is the one used for the reply text below, which may span lines; jobStatusText
    // uses the one-argument form where a value has to stay on one line.
    return ToolResult::Text(base::ShowControls("Error: " + pythonclient::StatusText(*error), true),
                            true);
  }
  if (response == nullptr) return ToolResult::Text("Error: empty response", true);
  std::string text = response->text();
  // The texts are tried in order, and the error flag is taken from the reply whichever one is
  // used. A reply with an empty text, the error "disk full" and is_error set gives "disk full" as
  // an error; one with both empty and no flag gives "OK".
  if (text.empty()) text = response->error();
  if (text.empty()) text = "OK";
  ToolResult result = ToolResult::Text(base::ShowControls(text, true), response->is_error());
  // Filled only when the reply has the object, so a client can tell a missing one from an empty
  // one. This does not depend on the error flag: an error reply keeps its structured data.
  if (response->has_structured()) result.structured = structToJson(response->structured());
  return result;
}

mcp::ToolResult toolResultFromResponse(const pythonclient::Client::Reply& reply) {
  // error() may be read only when there is no reply, and *reply only when there is one, so this
  // test has to come before both. The pointers are used only during the call and do not outlive
  // reply.
  if (!reply) return toolResultFromResponse(nullptr, &reply.error());
  return toolResultFromResponse(&*reply, nullptr);
}

std::string newMCPJobID() {
  // Asks for 8 random bytes, which make 16 hex digits; both halves below rely on that length. The
  // digits 0123456789abcdef would give mcp-01234567-89abcdef.
  const std::string hex = base::RandomHex(8);
  return "mcp-" + hex.substr(0, 8) + "-" + hex.substr(8, 8);
}

// Builds the text from its two arguments alone and reads no clock, so the same job and time give
// the same text.
std::string jobStatusText(const jobs::IngestionJob& job, jobs::TimePoint now) {
  // Names and messages carry file names: each is one line, whatever the name holds.
  const auto shown = [](std::string_view text) { return base::ShowControls(text); };
  std::string text = fmt::format(
      "Job: {}\nType: {}\nStatus: {}\nProgress: {}%\nMessage: {}\nFile: {}\n", shown(job.ID),
      job.Type, job.Status, job.Progress, shown(job.Message), shown(job.FileName));
  // A job with an end time shows a fixed duration and ignores now; one without shows a time that
  // grows with each query. A job that ran 2.5 s is rounded to 3 s before it is formatted.
  if (job.EndTime) {
    text +=
        "Duration: " + base::FormatDuration(roundToSeconds(*job.EndTime - job.StartTime)) + "\n";
  } else {
    text += "Elapsed: " + base::FormatDuration(roundToSeconds(now - job.StartTime)) + "\n";
  }
  // Printed whenever an error text is set, whatever the status says, and placed before the counts.
  if (!job.Error.empty()) text += "Error: " + shown(job.Error) + "\n";
  // Jobs of several files give their counts; a single file's message already says it all.
  if (job.Counts && (job.Type == "batch" || job.Type == "directory")) {
    const auto& c = *job.Counts;
    // The same counts as the console's card, so a client sees a partial result as such.
    if (job.CompletedWithFailures()) text += "Outcome: completed with failures\n";
    text +=
        fmt::format("Files: {} ingested, {} skipped, {} failed\n", c.Ingested, c.Skipped, c.Failed);
    // The heading follows the number of failures, not the length of the list.
    if (c.Failed > 0) {
      text += "Failed files:\n";
      for (const auto& f : c.FailedFiles) {
        text += fmt::format("- {}: {}\n", shown(f.Name), shown(f.Reason));
      }
      // The list can hold fewer files than failed. With 20 entries and FailedNotListed at 5, the
      // last line reads "- and 5 more".
      if (c.FailedNotListed > 0) text += fmt::format("- and {} more\n", c.FailedNotListed);
    }
    // Depends on the list, unlike the failures above: with 4 skipped files and no entries, the
    // number in the Files line is all that is shown, and the rest count below is not printed
    // either.
    if (!c.SkippedFiles.empty()) {
      text += "Skipped files:\n";
      for (const auto& f : c.SkippedFiles) {
        text += fmt::format("- {}: {}\n", shown(f.Name), shown(f.Reason));
      }
      if (c.SkippedNotListed > 0) text += fmt::format("- and {} more\n", c.SkippedNotListed);
    }
  }
  return text;
}

// Both branches have to set each field of ToolTexts; one that is missed would reach clients as an
// empty description.
ToolTexts toolTexts(const webui::BackendRanking& ranking) {
  using Kind = webui::BackendRanking::Kind;
  // Begins with a space because it is appended straight after the full stop of the search texts.
  constexpr std::string_view kNotForListing =
      " NOT for listing all files (use get_document_collection_info instead). Does not support "
      "wildcards or regex.";
  ToolTexts t;
  // Only a backend that reports vectors gets this wording. The default ranking of addTools, which
  // reports nothing, takes the other branch unless its kind defaults to Vectors.
  if (ranking.kind == Kind::Vectors) {
    t.searchDocuments =
        "Semantic search for documents using natural language queries. Finds document chunks by "
        "meaning, not pattern matching. Use queries like 'kubernetes deployment configuration', "
        "'API authentication docs', or specific concepts.";
    t.searchCode =
        "Semantic search for code using natural language or technical queries. Finds code "
        "chunks by meaning, not pattern matching. Use queries like 'function that calculates "
        "distance', 'authentication logic', or specific function/variable names.";
    t.scoreThreshold =
        "Minimum semantic similarity score 0.0-1.0 (default: 0.5). Lower values return more "
        "results but may be less relevant.";
    t.useSemantic = "Use semantic search";
    t.collectionInfo = "Get statistics about the Qdrant document and code collections.";
    t.listSources = "List unique sources already ingested in Qdrant.";
    t.createBackup =
        "Create a full backup of all Velmo data (Qdrant collections, source files, GraphRAG "
        "graph, resources). Returns the backup path and metadata. This may take several minutes "
        "for large datasets.";
    t.restoreBackup =
        "Restore a Velmo backup. WARNING: This is destructive — it overwrites current Qdrant "
        "collections and source files with backup data. For cross-machine restore of encrypted "
        "data, provide the old_encryption_key from the source machine.";
  } else {
    // A keyword index (or a backend that has not said): its matches are words, not meanings.
    const std::string rankedBy = ranking.kind == Kind::Keywords
                                     ? ", ranked by the backend's " + ranking.model
                                     : std::string(", ranked by the backend's index");
    // rankedBy starts with a comma and the text after it with a semicolon, so the sentence closes
    // around it: with the model "BM25" it reads "hold the query's words, ranked by the backend's
    // BM25; it matches words". The model is read only for a keyword backend.
    t.searchDocuments =
        "Search for documents using natural language queries. Finds document chunks that hold "
        "the query's words" +
        rankedBy +
        "; it matches words, not meaning, so use the words the documents would contain, like "
        "'kubernetes deployment configuration', 'API authentication', or specific names.";
    t.searchCode =
        "Search for code using natural language or technical queries. Finds code chunks that "
        "hold the query's words" +
        rankedBy +
        "; it matches words, not meaning, so use the words the code would contain, like "
        "'calculate distance', 'authentication', or specific function/variable names.";
    t.scoreThreshold =
        "Minimum relevance score 0.0-1.0 (default: 0.5). Lower values return more results but "
        "may be less relevant.";
    t.useSemantic =
        "Prefer an embedding search where the backend has one (a keyword index searches by "
        "keyword either way)";
    t.collectionInfo =
        "Get statistics about the document and code collections of the knowledge base, and how "
        "the backend ranks search results.";
    t.listSources = "List unique sources already ingested in the knowledge base.";
    t.createBackup =
        "Create a full backup of all Velmo data (the knowledge base's search index and the "
        "stored document and code files). Returns the backup path and metadata. This may take "
        "several minutes for large datasets.";
    t.restoreBackup =
        "Restore a Velmo backup. WARNING: This is destructive — it overwrites the current "
        "knowledge base and its stored document and code files with backup data. For "
        "cross-machine restore of encrypted data, provide the old_encryption_key from the "
        "source machine.";
  }
  // Added after the branches so that both wordings end with the same limits.
  t.searchDocuments += kNotForListing;
  t.searchCode += kNotForListing;
  return t;
}

void addTools(mcp::Server& server, const config::Config& cfg, pythonclient::Client& client,
              metrics::Collector& collector, const logging::Logger& logger,
              const webui::BackendRanking& ranking) {
  // The texts are chosen once, at registration. If the backend later reports another ranking, the
  // descriptions stay as they are until the tools are registered anew.
  Tools(server, cfg, client, collector, logger, toolTexts(ranking)).Register();
}

}  // namespace velmo::app
