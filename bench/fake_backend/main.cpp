// A stand-in for the backend service that answers every RagService method at once with the
// same fixed reply (about 2 KB of text and a small structured object), so that benchmark
// figures measure the MCP server in front of it, not the backend.
// Usage: fake_backend [--port N]   (0 picks a free port; the chosen one is printed on stdout)
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "velmo.grpc.pb.h"

namespace {

using velmo::v1::ToolResponse;

// Builds a Markdown page from two constant tables; the document rows have their own descriptions,
// while the code rows share one chunking sentence. Nothing here depends on the run, so each start
// serves the same bytes. Changing a row changes the reply size, and with it what the benchmark
// figures can be compared to.
std::string FormatsText() {
  struct Row {
    const char* ext;
    const char* what;
  };
  static constexpr Row kDocuments[] = {
      {".pdf", "Portable Document Format, text layer extracted page by page"},
      {".md", "Markdown, split on headings"},
      {".txt", "Plain text, split on blank lines"},
      {".docx", "Word documents, paragraphs and tables"},
      {".html", "HTML pages, visible text only"},
      {".rst", "reStructuredText, split on section titles"},
      {".csv", "Comma-separated values, one chunk per 50 rows"},
      {".json", "JSON documents, flattened key paths"},
      {".yaml", "YAML documents, one chunk per top-level key"},
      {".xml", "XML documents, text nodes with element paths"},
      {".pptx", "PowerPoint slides, one chunk per slide with its notes"},
      {".epub", "E-books, one chunk per chapter section"},
  };
  static constexpr Row kCode[] = {
      {".py", "Python"},        {".go", "Go"},           {".js", "JavaScript"},
      {".ts", "TypeScript"},    {".cpp", "C++"},         {".h", "C and C++ headers"},
      {".c", "C"},              {".java", "Java"},       {".rs", "Rust"},
      {".f90", "Fortran 90"},   {".rb", "Ruby"},         {".sh", "Shell scripts"},
  };
  std::string text = "# Supported Formats\n\n## Documents (document collection)\n\n";
  // The first literal is wrapped in std::string because two character pointers cannot be joined
  // with +.
  for (const auto& row : kDocuments) text += std::string("- `") + row.ext + "`: " + row.what + "\n";
  text += "\n## Code (code collection)\n\n";
  for (const auto& row : kCode) {
    text += std::string("- `") + row.ext + "`: " + row.what +
            ", chunked by function and class with the enclosing scope kept as context\n";
  }
  text +=
      "\nFiles are classified by extension. Unknown extensions are skipped and reported in the "
      "job summary. Files larger than 50 MB are skipped. Encrypted PDFs are ingested only when "
      "they can be opened without a password.\n";
  return text;
}

ToolResponse MakeReply() {
  ToolResponse reply;
  reply.set_text(FormatsText());
  auto& fields = *reply.mutable_structured()->mutable_fields();
  // Indexing the protobuf map adds the missing entry, and mutable_list_value then makes that entry
  // a list, so the pointer can be appended to at once.
  auto* documents = fields["document_formats"].mutable_list_value();
  for (const char* ext : {".pdf", ".md", ".txt", ".docx", ".html", ".rst", ".csv", ".json"})
    documents->add_values()->set_string_value(ext);
  auto* code = fields["code_formats"].mutable_list_value();
  for (const char* ext : {".py", ".go", ".js", ".ts", ".cpp", ".java", ".rs", ".f90"})
    code->add_values()->set_string_value(ext);
  fields["total"].set_number_value(22);
  fields["max_file_mb"].set_number_value(50);
  return reply;
}

// Serves the methods listed below from one stored reply through gRPC's callback API. The reply is
// const after construction, so handlers running at the same time can copy from it without a lock.
class FixedReplyService final : public velmo::v1::RagService::CallbackService {
 public:
  explicit FixedReplyService(ToolResponse reply) : reply_(std::move(reply)) {}

// Expands to the override of one RPC method. Each needs the exact request type of the generated
// base class, and override turns a wrong name or type into a compile error. The request stays
// unnamed because its content has no effect on the answer. A service method without a line here
// would fall back to the generated handler, which answers UNIMPLEMENTED.
#define VELMO_FIXED_REPLY(Method, Request)                                                   \
  grpc::ServerUnaryReactor* Method(grpc::CallbackServerContext* context,                     \
                                   const velmo::v1::Request*, ToolResponse* response) override { \
    return Answer(context, response);                                                        \
  }
  VELMO_FIXED_REPLY(HealthCheck, EmptyRequest)
  VELMO_FIXED_REPLY(SearchApiDocs, SearchApiDocsRequest)
  VELMO_FIXED_REPLY(GetClassInfo, GetClassInfoRequest)
  VELMO_FIXED_REPLY(GetClassHierarchy, GetClassHierarchyRequest)
  VELMO_FIXED_REPLY(GetFunctionDetails, GetFunctionDetailsRequest)
  VELMO_FIXED_REPLY(ExploreGraphStats, EmptyRequest)
  VELMO_FIXED_REPLY(SearchDocuments, SearchDocumentsRequest)
  VELMO_FIXED_REPLY(SearchCode, SearchCodeRequest)
  VELMO_FIXED_REPLY(IngestDocumentsDirectory, IngestDocumentsDirectoryRequest)
  VELMO_FIXED_REPLY(GetDocumentCollectionInfo, EmptyRequest)
  VELMO_FIXED_REPLY(ListDocumentSources, ListDocumentSourcesRequest)
  VELMO_FIXED_REPLY(GetSupportedFormats, EmptyRequest)
  VELMO_FIXED_REPLY(IngestFile, IngestFileRequest)
  VELMO_FIXED_REPLY(DeleteSource, DeleteSourceRequest)
  VELMO_FIXED_REPLY(ListDocuments, ListDocumentsRequest)
  VELMO_FIXED_REPLY(DeleteDocument, DeleteDocumentRequest)
  VELMO_FIXED_REPLY(CreateBackup, CreateBackupRequest)
  VELMO_FIXED_REPLY(RestoreBackup, RestoreBackupRequest)
  VELMO_FIXED_REPLY(ListBackups, ListBackupsRequest)
#undef VELMO_FIXED_REPLY

 private:
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, ToolResponse* response) {
    *response = reply_;
    // The response is filled before this point because Finish hands it to gRPC, after which the
    // handler must not touch it. The default reactor belongs to the call's context, so it is not
    // freed here.
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  const ToolResponse reply_;
};

// Returns 2 for bad arguments, so main can print and leave in one statement; a failure to listen
// exits with 1 instead.
int Usage() {
  std::fprintf(stderr, "usage: fake_backend [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 50051;
  for (int i = 1; i < argc; ++i) {
    // A trailing --port without a value fails this test and ends in Usage, like an unknown
    // argument. When --port is repeated, the last value wins.
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long value = std::strtol(argv[++i], &end, 10);
      // strtol stops at the first character it cannot use, so "80x" leaves end on the x and is
      // refused, while "70000" parses fully and fails the range test.
      if (*end != '\0' || value < 0 || value > 65535) return Usage();
      port = static_cast<int>(value);
    } else {
      return Usage();
    }
  }

  // Blocked before gRPC starts its threads, so only sigwait below ever sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit the signal mask of the thread that creates them, which is why blocking in
  // main also covers the threads gRPC starts later.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declared before the server so that it is destroyed after it: gRPC keeps only a pointer to a
  // registered service.
  FixedReplyService service(MakeReply());
  grpc::ServerBuilder builder;
  int selected_port = 0;
  // selected_port is filled in when BuildAndStart binds, not by this call. It stays 0 if binding
  // fails, which the check below relies on.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected_port == 0) {
    std::fprintf(stderr, "fake_backend: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", selected_port);
  // Standard output is fully buffered when it goes to a pipe, so without the flush a script
  // waiting for the port would see nothing while main sits in sigwait.
  std::fflush(stdout);

  int signal_number = 0;
  // Takes the signal in ordinary code rather than in a handler, where calling Shutdown would not
  // be allowed. Shutdown has no deadline here, so calls in flight are left to finish.
  sigwait(&stop_signals, &signal_number);
  server->Shutdown();
  return 0;
}
