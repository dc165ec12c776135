// The list of what the backend reads: parsed from its reply, kept for a while, and the default
// list while the backend does not answer.
#include "pythonclient/supported_formats.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>

namespace velmo::pythonclient {
namespace {

using namespace std::chrono_literals;
namespace v1 = velmo::v1;

// A JSON text that does not parse fails the test without stopping it: EXPECT is used because the
// ASSERT macros cannot be used in a function that returns a value.
v1::ToolResponse replyOf(const std::string& json, bool isError = false) {
  v1::ToolResponse r;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, r.mutable_structured()).ok());
  r.set_is_error(isError);
  return r;
}

TEST(SupportedFormats, ParsedFromTheReplyOrNone) {
  auto f = ParseSupportedFormats(replyOf(
      R"({"documents": [".md", ".rst"], "code": [".py"], "build_files": ["Makefile"],
          "text_detection": {"rule": "Other files: when text."}, "max_file_size_mb": 7})"));
  ASSERT_TRUE(f);
  // The accept list runs documents first, then code, and leaves build files out; Makefile shows up
  // only in the help text below.
  EXPECT_EQ(f->AcceptList(), ".md,.rst,.py");
  EXPECT_EQ(
      f->HelpText(),
      "Documents: .md .rst. Code: .py. Build files: Makefile. Other files: when text. Up to 7 "
      "MB per file.");

  // Three ways to get no list: the error flag outweighs well-formed lists, a string stands where
  // an array belongs, and a reply carries no structured content.
  EXPECT_FALSE(ParseSupportedFormats(replyOf(R"({"documents": [".md"], "code": [".py"]})", true)));
  EXPECT_FALSE(ParseSupportedFormats(replyOf(R"({"documents": "x"})")));
  EXPECT_FALSE(ParseSupportedFormats(v1::ToolResponse()));
}

TEST(SupportedFormats, TheDefaultListIsTheStandInsList) {
  const auto f = DefaultSupportedFormats();
  // Commas are put round the whole list and round each name looked up, so only whole entries
  // match: ",.s," is not found in ",.csv,.sh,", and the first and last entries need no special
  // case.
  const std::string accept = "," + f.AcceptList() + ",";
  for (const char* taken : {".rst", ".htm", ".csv", ".log", ".pdf", ".docx", ".py"}) {
    EXPECT_NE(accept.find(std::string(",") + taken + ","), std::string::npos) << taken;
  }
  for (const char* refused : {".proto", ".conf", ".zsh", ".fish", ".asm", ".s", ".thrift"}) {
    EXPECT_EQ(accept.find(std::string(",") + refused + ","), std::string::npos) << refused;
  }
  EXPECT_EQ(f.maxFileSizeMB, 100);
}

class FormatsService final : public v1::RagService::Service {
 public:
  // Atomic because gRPC runs the handler on a server thread while the test thread reads the count.
  std::atomic<int> calls{0};
  grpc::Status GetSupportedFormats(grpc::ServerContext*, const v1::EmptyRequest*,
                                   v1::ToolResponse* reply) override {
    ++calls;
    *reply = replyOf(R"({"documents": [".md"], "code": [".go"]})");
    return grpc::Status::OK;
  }
};

TEST(SupportedFormatsCache, AsksOnceWhileFreshAndFallsBackWhileTheBackendIsDown) {
  FormatsService service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free one. The number is filled in by BuildAndStart, so the
  // client's address can be put together only after that call.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto client = Client::Dial(nullptr, "127.0.0.1:" + std::to_string(port), 2s);
  ASSERT_TRUE(client);

  SupportedFormatsCache cache;
  EXPECT_EQ(cache.Get(**client).AcceptList(), ".md,.go");
  EXPECT_EQ(cache.Get(**client).AcceptList(), ".md,.go");
  // Two Gets but one call: the second was answered from the cache.
  EXPECT_EQ(service.calls, 1);

  // A stale entry is asked for again; a backend that is gone leaves the last good list.
  SupportedFormatsCache stale(0s);
  EXPECT_EQ(stale.Get(**client).AcceptList(), ".md,.go");
  // A deadline of now cancels calls still running instead of waiting for them. After this line the
  // Gets below find no server.
  server->Shutdown(std::chrono::system_clock::now());
  EXPECT_EQ(stale.Get(**client).AcceptList(), ".md,.go");

  // Never answered: the default list.
  SupportedFormatsCache fresh;
  // The server is already down and this cache has no earlier reply to fall back on, unlike the
  // stale one above.
  EXPECT_EQ(fresh.Get(**client).AcceptList(), DefaultSupportedFormats().AcceptList());
}

}  // namespace
}  // namespace velmo::pythonclient
