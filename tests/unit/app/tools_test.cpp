/*
 * Drives the registered tools the way a client does: a call goes through the MCP harness to the
 * tool, from there over a real RPC client to a fake backend, and the answer comes back as a tool
 * result. The fake records method, request and deadline of the calls it gets, and the tests
 * compare these with what the client sent. Ingestion tools also create jobs in a tracker shared by
 * the whole process, so jobs have to be ended after a test. The last part calls the helper
 * functions directly, for result conversion, job status text and job ids.
 */
#include "tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "ingestion/job_state.h"
#include "mcp_harness.h"
#include "pythonclient/repeat_rule.h"
#include "support/fake_backend.h"

namespace velmo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Matched with regex_match, so nothing may stand before or after the two groups of eight
// lower-case hex digits.
const std::regex kMCPJobID("mcp-[0-9a-f]{8}-[0-9a-f]{8}");

// The server's tools over a real MCP session, a real RPC client and the fake backend.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("velmo-tools-" + std::to_string(::getpid()));
    fs::create_directories(root / "resources");
    cfg.RootDir = root.string();  // watchers look for backend logs here, not in the repository
    cfg.ResourceDir = (root / "resources").string();
    cfg.BackupDefaultDir = "/srv/velmo/data/backups";
    // The three time limits lie a factor of ten apart, so the deadline seen by the backend tells
    // which of them was applied.
    cfg.PythonGRPCTimeout = seconds(40);
    cfg.PythonGRPCIngestionTimeout = seconds(400);
    cfg.BackupGRPCTimeout = seconds(4000);
    auto dialed = pythonclient::Client::Dial(base::Context::Background(), backend.address(),
                                             cfg.PythonGRPCTimeout);
    // Stops the test here when dialing failed, before the result is dereferenced.
    ASSERT_TRUE(dialed);
    client = std::move(*dialed);
    // Registers the tools before the first request opens the session. The client is handed over as
    // a reference, so the fixture has to keep it alive.
    addTools(mcp.server(), cfg, *client, collector, logger);
  }
  void TearDown() override {
    // Ends the watchers of the MCP jobs made here.
    for (const auto& job : ingestion::globalJobTracker().GetJobsByStatus("processing")) {
      (void)ingestion::globalJobTracker().FailJob(job.ID, "test over");
    }
    fs::remove_all(root);
  }

  metrics::ToolStats stats(const std::string& tool) {
    // A tool without a recorded call has no entry; it then gives a default ToolStats instead of
    // failing the test in the lookup.
    auto all = collector.GetAllStats();
    auto it = all.find(tool);
    return it == all.end() ? metrics::ToolStats{} : it->second;
  }

  // Members are destroyed from the last to the first: mcp with its tools goes before the logger,
  // collector, client and backend that the tools were given.
  fs::path root;
  config::Config cfg;
  velmo::testing::FakeBackend backend;
  std::unique_ptr<pythonclient::Client> client;
  metrics::Collector collector;
  logging::Logger logger;
  testing::McpHarness mcp;
};

TEST_F(ToolsTest, ListsTheNineteenToolsInOrderWithTheirInputs) {
  auto reply = mcp.Request("tools/list", json::object());
  const auto& tools = reply["result"]["tools"];
  ASSERT_TRUE(tools.is_array()) << reply.dump();
  struct Want {
    std::string name;
    std::vector<std::string> properties;
    std::vector<std::string> required;
  };
  // The order counts: entry i is compared with tool i of the reply, and the checks further down
  // pick tools by the same index. A new tool belongs at the place where it is registered.
  const std::vector<Want> want = {
      {"search_api_docs", {"query", "top_k", "use_semantic"}, {"query"}},
      {"get_class_info", {"class_name", "member_type"}, {"class_name"}},
      {"get_class_hierarchy", {"class_name"}, {"class_name"}},
      {"get_function_details", {"function_name"}, {"function_name"}},
      {"explore_graph_stats", {}, {}},
      {"search_documents", {"query", "top_k", "score_threshold", "source"}, {"query"}},
      {"search_code", {"query", "top_k", "score_threshold", "language"}, {"query"}},
      {"ingest_documents_directory",
       {"directory_path", "source", "force", "sync"},
       {"directory_path"}},
      {"get_document_collection_info", {}, {}},
      {"list_document_sources", {"limit", "offset", "name_query"}, {}},
      {"get_supported_formats", {}, {}},
      {"ingest_file", {"file_path", "source", "force"}, {"file_path"}},
      {"get_job_status", {"job_id"}, {"job_id"}},
      {"list_resource_files", {"limit", "offset"}, {}},
      {"get_resource_file", {"filename"}, {"filename"}},
      {"get_system_metrics", {}, {}},
      {"create_backup", {"output_dir", "label"}, {}},
      {"restore_backup", {"backup_path", "old_encryption_key"}, {"backup_path"}},
      {"list_backups", {"backups_dir"}, {}},
  };
  ASSERT_EQ(tools.size(), want.size()) << reply.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const auto& tool = tools[i];
    EXPECT_EQ(tool["name"], want[i].name);
    EXPECT_FALSE(tool["description"].get<std::string>().empty());
    std::vector<std::string> properties;
    // Kept in a variable, because items() refers to its object and the temporary returned by
    // value() would be gone before the loop runs.
    const json schemaProperties = tool["inputSchema"].value("properties", json::object());
    for (const auto& [key, value] : schemaProperties.items()) {
      properties.push_back(key);
      EXPECT_FALSE(value.value("description", "").empty()) << key;
    }
    // The table lists the properties in reading order, so both sides are sorted and the comparison
    // is about the set of names.
    std::sort(properties.begin(), properties.end());
    auto expected = want[i].properties;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(properties, expected);
    // Tools without required arguments may leave the key out; that counts as an empty list.
    EXPECT_EQ(tool["inputSchema"].value("required", json::array()), json(want[i].required));
  }

  // Recurring keys carry the text of their record.
  auto property = [&](int tool, const char* key) {
    return tools[tool]["inputSchema"]["properties"][key]["description"].get<std::string>();
  };
  // The same key can mean something slightly different in two tools, so "top_k" of tool 0 and of
  // tool 5 must keep their own texts.
  EXPECT_EQ(property(0, "top_k"), "Number of results to return");
  EXPECT_EQ(property(5, "top_k"), "Maximum number of results to return (default: 5)");
  EXPECT_EQ(property(0, "query"), "Search query");
  EXPECT_TRUE(property(6, "query").starts_with("Natural language or technical query"));
  EXPECT_TRUE(property(7, "source").starts_with("Optional source tag applied to all ingested"));
  EXPECT_TRUE(
      property(11, "source").starts_with("Optional source tag applied to the ingested file"));
  EXPECT_EQ(property(11, "force"),
            "If true, re-ingest the file even if it was previously ingested.");
  EXPECT_EQ(property(12, "job_id"),
            "The job ID returned by ingest_file or ingest_documents_directory. Format: "
            "mcp-XXXXXXXX-XXXXXXXX");
  // A threshold is a fraction and a count is whole; the schema has to keep these types apart.
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["score_threshold"]["type"], "number");
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["top_k"]["type"], "integer");
  EXPECT_EQ(tools[7]["inputSchema"]["properties"]["sync"]["type"], "boolean");
}

// A vector store, Qdrant and search by meaning are promised only by a backend that reports an
// embedding model; a keyword index, or a backend that has not said, is described by its words.
TEST_F(ToolsTest, DescriptionsPromiseAVectorStoreOnlyForABackendThatReportsOne) {
  // This text holds none of the words searched for below, so a description may quote it and still
  // pass as one for a keyword index.
  const std::string model = "SQLite FTS5 BM25 full-text ranking (no embedding model)";
  struct Case {
    const char* name;
    webui::BackendRanking ranking;
    bool vectors;
  };
  // The second argument of rankingFrom separates the first two cases, 384 against 0, along with
  // the model text. The third passes a default ranking, the state before a backend has reported
  // anything.
  const Case cases[] = {
      {"vector store", webui::rankingFrom("all-MiniLM-L6-v2", 384), true},
      {"keyword index", webui::rankingFrom(model, 0), false},
      {"not said", {}, false},
  };
  const std::regex vectorWords("semantic|Qdrant|GraphRAG|by meaning", std::regex::icase);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The descriptions depend on the ranking given to addTools, so each case registers the tools
    // on a server of its own.
    testing::McpHarness other;
    addTools(other.server(), cfg, *client, collector, logger, c.ranking);
    const json tools = other.Request("tools/list", json::object())["result"]["tools"];
    // Gathers the tool and the parameter descriptions, so a forbidden word hidden in a parameter's
    // text is found as well.
    std::string all;
    std::map<std::string, std::string> described;
    for (const auto& tool : tools) {
      described[tool["name"]] = tool["description"];
      all += tool["description"].get<std::string>() + "\n";
      const json properties = tool["inputSchema"].value("properties", json::object());
      for (const auto& [key, value] : properties.items()) {
        all += value.value("description", "") + "\n";
      }
    }
    // The vector store case compares exact texts and then skips the word search, which it would
    // fail.
    if (c.vectors) {
      EXPECT_EQ(described["create_backup"],
                "Create a full backup of all Velmo data (Qdrant collections, source files, "
                "GraphRAG graph, resources). Returns the backup path and metadata. This may take "
                "several minutes for large datasets.");
      EXPECT_TRUE(described["search_documents"].starts_with(
          "Semantic search for documents using natural language queries. Finds document "
          "chunks by meaning, not pattern matching."));
      EXPECT_EQ(described["get_document_collection_info"],
                "Get statistics about the Qdrant document and code collections.");
      continue;
    }
    EXPECT_FALSE(std::regex_search(all, vectorWords)) << all;
    for (const char* tool : {"search_documents", "search_code"}) {
      EXPECT_NE(described[tool].find("matches words, not meaning"), std::string::npos);
      // Compares two yes-or-no answers: the model text must appear for the keyword index and must
      // be absent when the backend has not said what it uses.
      EXPECT_EQ(described[tool].find(model) != std::string::npos,
                c.ranking.kind == webui::BackendRanking::Kind::Keywords);
      EXPECT_TRUE(described[tool].ends_with("Does not support wildcards or regex."));
    }
  }
}

TEST_F(ToolsTest, RpcToolsForwardTheirInputUnderTheirDeadline) {
  // Most tools share the default limit; creating and restoring a backup take the long one.
  // Ingestion has a third limit, which is checked in its own tests.
  enum Deadline { kDefault, kBackup };
  struct Case {
    std::string tool;
    json arguments;
    std::string method;
    json request;
    Deadline deadline;
  };
  // Each row gives the client's arguments and the request the backend must see. An omitted text
  // arrives as "", but an omitted threshold, or one of 0, has no key at all. 4294967301 is 2^32 +
  // 5: cut to 32 bits it would become a harmless-looking 5, so it has to arrive as 2147483647. In
  // the same way -4294967296 becomes -2147483648 instead of 0. Without a folder the backup tools
  // send cfg.BackupDefaultDir, and list_backups keeps the short limit.
  const std::vector<Case> cases = {
      {"search_api_docs",
       {{"query", "parse"}, {"top_k", 3}, {"use_semantic", true}},
       "SearchApiDocs",
       {{"query", "parse"}, {"top_k", 3}, {"use_semantic", true}},
       kDefault},
      {"get_class_info",
       {{"class_name", "Parser"}},
       "GetClassInfo",
       {{"class_name", "Parser"}, {"member_type", ""}},
       kDefault},
      {"get_class_hierarchy",
       {{"class_name", "Parser"}},
       "GetClassHierarchy",
       {{"class_name", "Parser"}},
       kDefault},
      {"get_function_details",
       {{"function_name", "parse"}},
       "GetFunctionDetails",
       {{"function_name", "parse"}},
       kDefault},
      {"explore_graph_stats", json::object(), "ExploreGraphStats", json::object(), kDefault},
      // Omitted numbers reach the backend as 0, a threshold of 0 as left out: it applies its
      // own defaults.
      {"search_documents",
       {{"query", "tls"}},
       "SearchDocuments",
       {{"query", "tls"}, {"top_k", 0}, {"source", ""}},
       kDefault},
      {"search_documents",
       {{"query", "tls"}, {"score_threshold", 0}},
       "SearchDocuments",
       {{"query", "tls"}, {"top_k", 0}, {"source", ""}},
       kDefault},
      // Any other value goes as given, out of range too: the backend names the range.
      {"search_documents",
       {{"query", "tls"}, {"score_threshold", -0.5}},
       "SearchDocuments",
       {{"query", "tls"}, {"top_k", 0}, {"score_threshold", -0.5}, {"source", ""}},
       kDefault},
      {"search_code",
       {{"query", "distance"}, {"top_k", 7}, {"score_threshold", 0.25}, {"language", "cpp"}},
       "SearchCode",
       {{"query", "distance"}, {"top_k", 7}, {"score_threshold", 0.25}, {"language", "cpp"}},
       kDefault},
      // Past the 32-bit field a number saturates: the backend sees it out of range.
      {"search_code",
       {{"query", "distance"}, {"top_k", 4294967301LL}},
       "SearchCode",
       {{"query", "distance"}, {"top_k", 2147483647}, {"language", ""}},
       kDefault},
      {"get_document_collection_info", json::object(), "GetDocumentCollectionInfo", json::object(),
       kDefault},
      {"list_document_sources",
       {{"limit", 5}, {"offset", 2}, {"name_query", "k8s"}},
       "ListDocumentSources",
       {{"limit", 5}, {"offset", 2}, {"name_query", "k8s"}},
       kDefault},
      {"list_document_sources",
       {{"limit", -4294967296LL}, {"offset", 4294967296LL}},
       "ListDocumentSources",
       {{"limit", -2147483648LL}, {"offset", 2147483647}, {"name_query", ""}},
       kDefault},
      {"get_supported_formats", json::object(), "GetSupportedFormats", json::object(), kDefault},
      {"create_backup",
       json::object(),
       "CreateBackup",
       {{"output_dir", "/srv/velmo/data/backups"}, {"label", ""}, {"job_id", ""}},
       kBackup},
      {"create_backup",
       {{"output_dir", "/tmp/b"}, {"label", "nightly"}},
       "CreateBackup",
       {{"output_dir", "/tmp/b"}, {"label", "nightly"}, {"job_id", ""}},
       kBackup},
      {"restore_backup",
       {{"backup_path", "/tmp/b/1"}, {"old_encryption_key", "ab"}},
       "RestoreBackup",
       {{"backup_path", "/tmp/b/1"}, {"old_encryption_key", "ab"}, {"job_id", ""}},
       kBackup},
      {"list_backups",
       json::object(),
       "ListBackups",
       {{"backups_dir", "/srv/velmo/data/backups"}},
       kDefault},
      {"list_backups",
       {{"backups_dir", "/tmp/b"}},
       "ListBackups",
       {{"backups_dir", "/tmp/b"}},
       kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    // The fake keeps its calls over the whole loop, so the count from before shows that this tool
    // made exactly one.
    const size_t before = backend.calls().size();
    auto result = mcp.CallTool(c.tool, c.arguments);
    EXPECT_EQ(result["content"][0]["text"], "ok from " + c.method);
    EXPECT_EQ(result["isError"], false);
    auto calls = backend.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().method, c.method);
    // Compares the whole request, so a field too many fails as much as a missing one.
    EXPECT_EQ(calls.back().request, c.request);
    // The wire format of gRPC time-outs is coarse: only the order of magnitude is telling.
    const double limit = c.deadline == kBackup ? 4000 : 40;
    // For the default limit this accepts 36 to 42 seconds, for backups 3600 to 4200, so the two
    // ranges cannot be mixed up.
    EXPECT_LT(calls.back().deadlineSeconds, limit * 1.05);
    EXPECT_GT(calls.back().deadlineSeconds, limit * 0.9);
  }
  // Two rows of the table call create_backup, and both succeeded.
  EXPECT_EQ(stats("create_backup").TotalRequests, 2);
  EXPECT_EQ(stats("create_backup").FailedRequests, 0);
}

TEST_F(ToolsTest, BackendErrorsBecomeErrorResultsAndFailedCalls) {
  velmo::v1::ToolResponse refused;
  // The reply has an error but no text, so the error has to become the text of the result.
  refused.set_error("collection missing");
  refused.set_is_error(true);
  backend.SetReply("SearchCode", refused);
  auto result = mcp.CallTool("search_code", {{"query", "x"}});
  EXPECT_EQ(result["content"][0]["text"], "collection missing");
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(stats("search_code").FailedRequests, 1);

  // No backend at all: the call fails, the session goes on.
  auto dead = pythonclient::Client::Dial(base::Context::Background(), "127.0.0.1:1", seconds(5));
  // Dialing succeeds although the backend cannot be reached, so the failure has to surface in the
  // tool call itself.
  ASSERT_TRUE(dead);
  testing::McpHarness other;
  // A second collector, so the failed call below is counted apart from the fixture's calls.
  metrics::Collector otherMetrics;
  addTools(other.server(), cfg, **dead, otherMetrics, logger);
  auto down = other.CallTool("search_documents", {{"query", "x"}});
  EXPECT_EQ(down["isError"], true);
  EXPECT_TRUE(
      down["content"][0]["text"].get<std::string>().starts_with("Error: rpc error: code = "))
      << down.dump();
  EXPECT_EQ(otherMetrics.GetAllStats()["search_documents"].FailedRequests, 1);
  // Answered from the job tracker without the backend. The id is unknown, so it is an error too,
  // but a proper result shows that the session still works.
  EXPECT_EQ(other.CallTool("get_job_status", {{"job_id", "x"}})["isError"], true);
}

TEST_F(ToolsTest, MissingRequiredArgumentIsRefusedBeforeAnyHandler) {
  // Uses Request, because CallTool expects a result and would record a failure here.
  auto reply = mcp.Request("tools/call", {{"name", "ingest_file"}, {"arguments", json::object()}});
  // The refusal is a protocol error, not a tool result with isError set.
  EXPECT_TRUE(reply.contains("error")) << reply.dump();
  // Neither a backend call, nor a metric, nor a job may remain: the check of the schema comes
  // before the tool's own code.
  EXPECT_TRUE(backend.calls().empty());
  EXPECT_TRUE(collector.GetAllStats().empty());
  EXPECT_TRUE(ingestion::globalJobTracker().GetJobsByStatus("processing").empty());
}

TEST_F(ToolsTest, IngestFileTracksAJobUnderTheIdItSendsTheBackend) {
  auto result = mcp.CallTool("ingest_file", {{"file_path", "/data/guide.md"}, {"force", true}});
  // The backend's answer and the job id are two separate text entries, in this order.
  ASSERT_EQ(result["content"].size(), 2u) << result.dump();
  EXPECT_EQ(result["content"][0]["text"], "ok from IngestFile");
  const auto call = backend.calls().back();
  // Taken from the request the backend received, then compared with the id shown to the client and
  // the one in the tracker; the three must agree.
  const std::string id = call.request["job_id"];
  ASSERT_TRUE(std::regex_match(id, kMCPJobID)) << id;
  EXPECT_EQ(result["content"][1]["text"],
            "\n\nJob ID: " + id + "\nUse get_job_status to check progress.");
  // The omitted source is sent as "", and the fields that this tool has no argument for are sent
  // with their empty values.
  EXPECT_EQ(call.request, json({{"file_path", "/data/guide.md"},
                                {"source", ""},
                                {"force", true},
                                {"job_id", id},
                                {"original_name", ""},
                                {"in_folder", false}}));
  // The ingestion limit of 400 seconds applies, so 360 to 420 is accepted.
  EXPECT_GT(call.deadlineSeconds, 400 * 0.9);
  EXPECT_LT(call.deadlineSeconds, 400 * 1.05);

  // Looked up after the call has returned: the job stays in the tracker and can be asked for
  // later.
  auto job = ingestion::globalJobTracker().GetJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Type, "file");
  EXPECT_EQ(job->FileName, "/data/guide.md");
  EXPECT_EQ(job->TotalFiles, 1);

  auto status = mcp.CallTool("get_job_status", {{"job_id", id}});
  EXPECT_EQ(status["isError"], false);
  // The comparison stops after "Elapsed: ", since the time that follows differs from run to run.
  const std::string text = status["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("Job: " + id +
                               "\nType: file\nStatus: processing\nProgress: 0%\nMessage: Starting "
                               "ingestion...\nFile: /data/guide.md\nElapsed: "))
      << text;
  EXPECT_EQ(stats("ingest_file").TotalRequests, 1);
  EXPECT_EQ(stats("get_job_status").FailedRequests, 0);
}

// The job id comes with every answer after which the job may run: a success, and a call whose
// connection broke after it was sent. A call that certainly failed gives none.
TEST_F(ToolsTest, AnIngestionOfUnknownOutcomeGivesItsJobId) {
  // UNAVAILABLE leaves open whether the backend had already begun the work.
  const grpc::Status lost(grpc::UNAVAILABLE, "Socket closed");
  struct Case {
    const char* name;
    std::optional<grpc::Status> failure;
    bool withID;
  };
  const Case cases[] = {
      {"answered", std::nullopt, true},
      {"outcome unknown",
       pythonclient::OutcomeUnknown(*pythonclient::FindStoreChange("IngestFile"), lost), true},
      {"refused", grpc::Status(grpc::FAILED_PRECONDITION, "no such file"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failure) {
      backend.SetFailure("IngestFile", *c.failure);
    } else {
      // An empty reply without the error flag counts as a success.
      backend.SetReply("IngestFile", {});
    }
    auto result = mcp.CallTool("ingest_file", {{"file_path", "/data/guide.md"}});
    // The fake records the request also when it answers with a failure, so the id can be read in
    // all three cases.
    const std::string id = backend.calls().back().request["job_id"];
    const std::string idLine = "\n\nJob ID: " + id + "\nUse get_job_status to check progress.";
    // A lost call is reported as an error and still names its job, so the client can check whether
    // the work goes on.
    EXPECT_EQ(result["isError"], c.failure.has_value());
    ASSERT_EQ(result["content"].size(), c.withID ? 2u : 1u) << result.dump();
    if (c.withID) EXPECT_EQ(result["content"][1]["text"], idLine);
  }
}

TEST_F(ToolsTest, IngestDirectoryAndConcurrentIngestions) {
  auto dir = mcp.CallTool("ingest_documents_directory",
                          {{"directory_path", "/data/docs"}, {"source", "docs"}, {"sync", true}});
  const auto request = backend.calls().back().request;
  // The id is new in each run; it is read here and put into the expected request below.
  const std::string dirID = request["job_id"];
  EXPECT_EQ(request, json({{"directory_path", "/data/docs"},
                           {"source", "docs"},
                           {"force", false},
                           {"sync", true},
                           {"job_id", dirID}}));
  EXPECT_EQ(dir["content"][1]["text"],
            "\n\nJob ID: " + dirID + "\nUse get_job_status to check progress.");
  auto job = ingestion::globalJobTracker().GetJob(dirID);
  EXPECT_EQ(job->Type, "directory");
  // The number of files in a folder is not known when the job is made, whereas a single file
  // starts with a total of 1.
  EXPECT_EQ(job->TotalFiles, 0);

  std::vector<std::jthread> calls;
  // Sized before the threads start, so each writes to its own element and the vector does not
  // move.
  std::vector<json> results(2);
  for (int i = 0; i < 2; ++i) {
    calls.emplace_back([&, i] {
      results[i] =
          mcp.CallTool("ingest_file", {{"file_path", "/data/f" + std::to_string(i) + ".md"}});
    });
  }
  // Destroying a jthread joins it, so both calls have finished before their traces are read.
  calls.clear();
  std::set<std::string> active;
  for (const auto& j : ingestion::globalJobTracker().ListActiveJobs()) active.insert(j.ID);
  std::set<std::string> ids;
  for (const auto& call : backend.calls()) {
    // The backend's list also holds the directory call from above, which must not be counted here.
    if (call.method == "IngestFile") ids.insert(call.request["job_id"].get<std::string>());
  }
  // A set of two means that the two calls got different ids.
  ASSERT_EQ(ids.size(), 2u);
  // The jobs stay active after their calls were answered, for the answer starts an ingestion and
  // does not end it.
  for (const auto& id : ids) EXPECT_TRUE(active.contains(id)) << id;
  EXPECT_TRUE(active.contains(dirID));
}

TEST_F(ToolsTest, FailedIngestionKeepsItsJobButNamesNoId) {
  velmo::v1::ToolResponse refused;
  // The backend reports this failure in the text field, unlike the search error above, and the
  // text has to come through unchanged.
  refused.set_text("File not found: /nope.md");
  refused.set_is_error(true);
  backend.SetReply("IngestFile", refused);
  auto result = mcp.CallTool("ingest_file", {{"file_path", "/nope.md"}});
  // One entry: the second one with the job id is left out after a refusal.
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["text"], "File not found: /nope.md");
  EXPECT_EQ(result["isError"], true);
  const std::string id = backend.calls().back().request["job_id"];
  // The job was made before the backend was asked, so it exists although the client is not told
  // its id.
  EXPECT_TRUE(ingestion::globalJobTracker().GetJob(id));
  EXPECT_EQ(stats("ingest_file").FailedRequests, 1);
}

TEST_F(ToolsTest, JobStatusOfAnUnknownIdIsAFailedCall) {
  // The id has the right form, so it is refused for being unknown and not for its shape.
  auto result = mcp.CallTool("get_job_status", {{"job_id", "mcp-00000000-00000000"}});
  EXPECT_EQ(result["content"][0]["text"],
            "Job not found: mcp-00000000-00000000 (jobs are kept until the server restarts)");
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(stats("get_job_status").FailedRequests, 1);
}

TEST_F(ToolsTest, LocalToolsAndMetrics) {
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call reads it.
  std::ofstream(root / "resources" / "guide.md") << "# Guide\n";
  auto list = mcp.CallTool("list_resource_files", json::object());
  EXPECT_TRUE(list["content"][0]["text"].get<std::string>().find("## guide.md\n") !=
              std::string::npos);
  auto file = mcp.CallTool("get_resource_file", {{"filename", "guide.md"}});
  EXPECT_EQ(file["content"][0]["text"], "# Resource File: guide.md\n\n# Guide\n");
  auto missing = mcp.CallTool("get_resource_file", {{"filename", "../x.md"}});
  // The tools answered in this process count their failures in the same metrics as those that ask
  // the backend.
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(stats("get_resource_file").FailedRequests, 1);
  EXPECT_EQ(stats("list_resource_files").TotalRequests, 1);

  // The summary is built before its own call is recorded.
  const std::string first =
      mcp.CallTool("get_system_metrics", json::object())["content"][0]["text"];
  // The first summary cannot contain its own call; the second one shows the first.
  EXPECT_EQ(first.find("get_system_metrics"), std::string::npos) << first;
  EXPECT_NE(first.find("get_resource_file"), std::string::npos);
  const std::string second =
      mcp.CallTool("get_system_metrics", json::object())["content"][0]["text"];
  EXPECT_NE(second.find("get_system_metrics"), std::string::npos);
}

// Keeps every JSON record the logger writes.
class Capture : public logging::Output {
 public:
  // Expects one complete JSON object per call; anything else makes the parser throw.
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu);
    records.push_back(json::parse(line));
    return {};
  }
  // Guards records. Write takes it for each line, and the test takes it again while it reads them.
  std::mutex mu;
  std::vector<json> records;
};

// The request is logged; its query, the user's own words, only at the debug level.
TEST_F(ToolsTest, SearchApiDocsLogsTheRequestAndItsQueryOnlyAtDebug) {
  for (const std::string level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    // Shared with the logger, so the records can still be read here after the tool call.
    auto capture = std::make_shared<Capture>();
    logging::LogConfig logCfg;
    logCfg.folder = (root / "logs").string();
    logCfg.level = level;
    logCfg.console = false;
    logCfg.json = false;
    // The capture is passed as an additional output. It receives JSON although the json setting is
    // off.
    auto logged = logging::Setup("velmo-go", &logCfg, {capture});
    ASSERT_TRUE(logged);
    testing::McpHarness other;
    // The tools get the logger made for this round in place of the fixture's, on a server of their
    // own.
    addTools(other.server(), cfg, *client, collector, *logged);
    other.CallTool("search_api_docs", {{"query", "parse"}, {"top_k", 4}});

    std::lock_guard lock(capture->mu);
    // Other records may come before or after, so the wanted one is found by its message.
    auto it = std::find_if(capture->records.begin(), capture->records.end(), [](const json& r) {
      return r.value("message", "") == "Tool request completed";
    });
    ASSERT_NE(it, capture->records.end());
    // The record itself has level "info" in both rounds; what the debug level adds is the query
    // field within it.
    EXPECT_EQ((*it)["level"], "info");
    EXPECT_EQ((*it)["tool"], "search_api_docs");
    EXPECT_EQ((*it)["success"], true);
    EXPECT_EQ((*it)["top_k"], 4);
    // The call left use_semantic out, and the log shows the value that was used for it.
    EXPECT_EQ((*it)["use_semantic"], false);
    if (level == "debug") {
      EXPECT_EQ((*it)["query"], "parse");
    } else {
      EXPECT_FALSE(it->contains("query")) << it->dump();
    }
  }
  // The last round ran at debug. SetThreshold names no logger, so the level is set back for the
  // tests that follow.
  logging::SetThreshold(logging::Level::Info);
}

TEST(ToolResultFromResponse, Table) {
  // Carries both a text and an error, without the error flag, to show that the text is preferred.
  velmo::v1::ToolResponse text;
  text.set_text("hello");
  text.set_error("ignored");
  velmo::v1::ToolResponse errorOnly;
  errorOnly.set_error("bad input");
  errorOnly.set_is_error(true);
  velmo::v1::ToolResponse empty;
  velmo::v1::ToolResponse structured;
  structured.set_text("2 results");
  (*structured.mutable_structured()->mutable_fields())["count"].set_number_value(2);
  (*structured.mutable_structured()->mutable_fields())["name"].set_string_value("a");
  // Used together with a filled response: a failed status must win over whatever the response
  // holds.
  const grpc::Status down(grpc::StatusCode::UNAVAILABLE, "connection refused");
  const grpc::Status ok = grpc::Status::OK;

  struct Case {
    // A null response with no status, and one with an OK status, both stand for a call that
    // brought no reply.
    const char* name;
    const velmo::v1::ToolResponse* response;
    const grpc::Status* error;
    std::string text;
    bool isError;
    std::optional<json> structured;
  };
  // The rows follow the order of precedence: failed status, missing response, text, error, and
  // "OK" when both fields are empty. The error flag comes from the response, except in the first
  // three rows, where the conversion sets it.
  const Case cases[] = {
      {"rpc error", &text, &down, "Error: rpc error: code = Unavailable desc = connection refused",
       true, std::nullopt},
      {"no reply", nullptr, nullptr, "Error: empty response", true, std::nullopt},
      {"no reply, ok status", nullptr, &ok, "Error: empty response", true, std::nullopt},
      {"text wins", &text, nullptr, "hello", false, std::nullopt},
      {"error text", &errorOnly, nullptr, "bad input", true, std::nullopt},
      {"both empty", &empty, nullptr, "OK", false, std::nullopt},
      {"structured", &structured, nullptr, "2 results", false, json{{"count", 2}, {"name", "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = toolResultFromResponse(c.response, c.error);
    EXPECT_EQ(result.texts, std::vector<std::string>{c.text});
    EXPECT_EQ(result.is_error, c.isError);
    // An absent object must stay absent; it must not turn into an empty one.
    EXPECT_EQ(result.structured, c.structured);
  }
}

// The backend's structured object reaches the client as JSON; numbers keep the integer or
// decimal form a client would see from the backend's own JSON.
TEST(ToolResultFromResponse, StructuredValues) {
  using google::protobuf::Value;
  auto number = [](double d) {
    Value v;
    v.set_number_value(d);
    return v;
  };
  auto text = [](std::string s) {
    Value v;
    v.set_string_value(std::move(s));
    return v;
  };
  Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  Value yes;
  yes.set_bool_value(true);
  Value list;
  *list.mutable_list_value()->add_values() = number(1);
  *list.mutable_list_value()->add_values() = text("x");
  *list.mutable_list_value()->add_values() = null;
  // "b" is filled before "a", yet the expected text has "a" first, because the JSON library keeps
  // object keys sorted.
  Value nested;
  (*nested.mutable_struct_value()->mutable_fields())["b"] = list;
  (*nested.mutable_struct_value()->mutable_fields())["a"] = yes;
  Value emptyList;
  // The call itself chooses the kind: it makes the value an empty list, where a fresh Value has no
  // kind at all.
  emptyList.mutable_list_value();
  Value emptyStruct;
  emptyStruct.mutable_struct_value();
  Value unsetInList;  // a value of no kind is left out, in a list as in an object
  *unsetInList.mutable_list_value()->add_values() = number(1);
  // Adds an element and sets no kind on it, between 1 and 2. The result must be [1,2], with no
  // null in the gap.
  unsetInList.mutable_list_value()->add_values();
  *unsetInList.mutable_list_value()->add_values() = number(2);

  struct Case {
    const char* name;
    Value value;
    std::string json;  // the field's value as the reply writes it
  };
  // Protobuf numbers are doubles, so 42 must not come out as 42.0, and -0.0 becomes a plain 0.
  // 1e15 takes the exponent form while 1234567890123456 keeps its digits. JSON has no numbers for
  // NaN and the infinities, so they arrive as strings.
  const Case cases[] = {
      {"zero", number(0), "0"},
      {"negative zero", number(-0.0), "0"},
      {"integer", number(42), "42"},
      {"negative integer", number(-7), "-7"},
      {"fraction", number(1.5), "1.5"},
      {"short decimal", number(0.1), "0.1"},
      {"negative fraction", number(-2.25), "-2.25"},
      {"large integer", number(123456789012345), "123456789012345"},
      {"1e15", number(1e15), "1e+15"},
      {"16 digits", number(1234567890123456), "1234567890123456"},
      {"1e17", number(1e17), "1e+17"},
      {"1e20", number(1e20), "1e+20"},
      {"tiny", number(1e-7), "1e-07"},
      {"null", null, "null"},
      {"true", yes, "true"},
      {"string", text("tab\there \"q\" \xC3\xA9"), R"("tab\there \"q\" é")"},
      {"empty list", emptyList, "[]"},
      {"empty struct", emptyStruct, "{}"},
      {"nested", nested, R"({"a":true,"b":[1,"x",null]})"},
      {"not a number", number(std::nan("")), R"("NaN")"},
      {"infinity", number(HUGE_VAL), R"("Infinity")"},
      {"minus infinity", number(-HUGE_VAL), R"("-Infinity")"},
      {"unset in list", unsetInList, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmo::v1::ToolResponse response;
    response.set_text("t");
    (*response.mutable_structured()->mutable_fields())["v"] = c.value;
    auto result = toolResultFromResponse(&response, nullptr);
    ASSERT_TRUE(result.structured);
    // Compares the written text and not the parsed value, since 42 and 42.0 would be equal as
    // values.
    EXPECT_EQ(result.structured->dump(), R"({"v":)" + c.json + "}");
  }
  // Indexing the map creates the field "v" without giving it a kind, so it has to vanish from the
  // object while "w" stays, false though it is.
  velmo::v1::ToolResponse unset;
  (*unset.mutable_structured()->mutable_fields())["v"];
  (*unset.mutable_structured()->mutable_fields())["w"].set_bool_value(false);
  auto result = toolResultFromResponse(&unset, nullptr);
  ASSERT_TRUE(result.structured);
  EXPECT_EQ(result.structured->dump(), R"({"w":false})");
}

TEST(JobStatusText, DurationsAndErrors) {
  // Both the start and the current time are handed to jobStatusText, so running times can be
  // tested without sleeping.
  const jobs::TimePoint start = jobs::Clock::now();
  // A job with a duration is completed and has an end time; one without is still processing and
  // has none. That decides between "Duration" and "Elapsed".
  auto job = [&](std::optional<std::chrono::milliseconds> took, std::string error) {
    jobs::IngestionJob j;
    j.ID = "mcp-0000abcd-0000ef01";
    j.Type = "file";
    j.Status = took ? "completed" : "processing";
    j.Progress = 45;
    j.Message = "Embedding";
    j.FileName = "/data/a.md";
    j.StartTime = start;
    if (took) j.EndTime = start + *took;
    j.Error = std::move(error);
    return j;
  };
  const std::string head = "Job: mcp-0000abcd-0000ef01\nType: file\n";
  struct Case {
    const char* name;
    jobs::IngestionJob job;
    // Matters for running jobs. The first row has ended after 65.4 seconds, and a current time of
    // 90 seconds must not change its duration.
    std::chrono::milliseconds now;  // after start
    std::string tail;
  };
  using std::chrono::milliseconds;
  // Times are rounded to whole seconds: 65.4 gives 65 and so 1m5s, 1.5 goes up to 2s, and 0.4 goes
  // down to 0s. Smaller units are written out even when they are zero, as in 2h0m0s.
  const Case cases[] = {
      {"finished in 65.4 s", job(milliseconds(65400), ""), milliseconds(90000),
       "Status: completed\nProgress: 45%\nMessage: Embedding\nFile: /data/a.md\nDuration: 1m5s\n"},
      {"half a second rounds up", job(milliseconds(1500), ""), milliseconds(0),
       "Status: completed\nProgress: 45%\nMessage: Embedding\nFile: /data/a.md\nDuration: 2s\n"},
      {"two hours", job(milliseconds(7200000), ""), milliseconds(0),
       "Status: completed\nProgress: 45%\nMessage: Embedding\nFile: /data/a.md\nDuration: "
       "2h0m0s\n"},
      {"running for 0.4 s", job(std::nullopt, ""), milliseconds(400),
       "Status: processing\nProgress: 45%\nMessage: Embedding\nFile: /data/a.md\nElapsed: 0s\n"},
      {"with error", job(std::nullopt, "disk full"), milliseconds(3000),
       "Status: processing\nProgress: 45%\nMessage: Embedding\nFile: /data/a.md\nElapsed: 3s\n"
       "Error: disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobStatusText(c.job, start + c.now), head + c.tail);
  }
}

// A folder job that completed after the given time, as get_job_status reads it.
jobs::IngestionJob folderJob(jobs::TimePoint start, std::chrono::seconds took, std::string folder,
                             std::string message) {
  // The end time is set, so the status text takes the duration from the job and the callers can
  // pass any current time.
  jobs::IngestionJob j;
  j.ID = "mcp-0000abcd-0000ef01";
  j.Type = "directory";
  j.Status = "completed";
  j.Progress = 100;
  j.Message = std::move(message);
  j.FileName = std::move(folder);
  j.StartTime = start;
  j.EndTime = start + took;
  return j;
}

TEST(JobStatusText, FileCountsAsTheConsoleShowsThem) {
  const jobs::TimePoint start = jobs::Clock::now();
  jobs::IngestionJob j = folderJob(start, std::chrono::seconds(4), "/srv/docs",
                                   "Processed 3003 files: 295 ingested, 3 skipped, 2705 failed");
  // In order: ingested, skipped, failed, the failed files listed by name, how many more failed,
  // then the same pair for skipped ones. One listed failure and 2704 more make up the 2705.
  j.Counts = jobs::FileCounts{295,  3,
                              2705, {{"a.txt", "disk full: no space left"}},
                              2704, {{".git/", "hidden folder (its name starts with '.')"}},
                              1};
  EXPECT_EQ(jobStatusText(j, start),
            "Job: mcp-0000abcd-0000ef01\nType: directory\nStatus: completed\nProgress: 100%\n"
            "Message: Processed 3003 files: 295 ingested, 3 skipped, 2705 failed\n"
            "File: /srv/docs\nDuration: 4s\nOutcome: completed with failures\n"
            "Files: 295 ingested, 3 skipped, 2705 failed\nFailed files:\n"
            "- a.txt: disk full: no space left\n- and 2704 more\n"
            "Skipped files:\n- .git/: hidden folder (its name starts with '.')\n- and 1 more\n");

  // Every file in: the counts, no outcome line and no list.
  j.Counts = jobs::FileCounts{.Ingested = 4};
  const auto clean = jobStatusText(j, start);
  EXPECT_TRUE(clean.ends_with("Duration: 4s\nFiles: 4 ingested, 0 skipped, 0 failed\n")) << clean;

  // One file's job: its message says what happened to it.
  j.Type = "file";
  EXPECT_TRUE(jobStatusText(j, start).ends_with("Duration: 4s\n"));
}

// Names reach the status text from files and folders: each stays on its line, every control
// and bidi character in it shown escaped, so a name cannot pose as another line of the answer.
TEST(JobStatusText, NamesShowTheirControlsEscaped) {
  const jobs::TimePoint start = jobs::Clock::now();
  // The folder holds a line break followed by what looks like a status line, and the message a
  // character that reverses the direction of the text after it.
  jobs::IngestionJob j = folderJob(start, std::chrono::seconds(1), "/srv/two\nStatus: failed",
                                   "Processed invoice\u202egpj.md");
  // Starts a terminal control sequence; with the escape character written out, it stays harmless
  // text.
  j.Error = "cannot read \x1b[2Jx";
  // Covers the names and the reasons in the lists: a carriage return, a line break and a bidi
  // isolate.
  j.Counts =
      jobs::FileCounts{0, 1, 1, {{"a\rb.md", "bad\nreason"}}, 0, {{"\u2066c.md", "skip"}}, 0};
  EXPECT_EQ(jobStatusText(j, start),
            "Job: mcp-0000abcd-0000ef01\nType: directory\nStatus: completed\nProgress: 100%\n"
            "Message: Processed invoice\\u202egpj.md\nFile: /srv/two\\nStatus: failed\n"
            "Duration: 1s\nError: cannot read \\x1b[2Jx\nOutcome: completed with failures\n"
            "Files: 0 ingested, 1 skipped, 1 failed\nFailed files:\n- a\\rb.md: bad\\nreason\n"
            "Skipped files:\n- \\u2066c.md: skip\n");
}

TEST(NewMCPJobID, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newMCPJobID();
    ASSERT_TRUE(std::regex_match(id, kMCPJobID)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so it reaches 100 when no id came twice.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace velmo::app
