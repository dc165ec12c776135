// The real server, run as root (as CI runs it), against another local user: a client that
// dropped to `nobody` is refused on the MCP endpoint and the console, the owner is served; a
// backend port held by `nobody` is not taken for the backend; the log files are private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/other_user.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PeerOwnerTest, OnlyTheServersOwnUserIsServed) {
  if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();

  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(inst.http_port);
  struct Ask {
    const char* method;
    const char* path;
    std::string body;
    std::vector<std::string> headers;
  };
  const Ask asks[] = {
      {"POST", "/mcp", kInitialize, kMCPHeaders},
      {"GET", "/ui/", "", {}},
      {"POST", "/ui/backup/create", "", {origin, "HX-Request: true"}},
  };
  for (const auto& ask : asks) {
    auto seen = RunAsNobody([&] {
      auto reply = HttpRequest(inst.http_port, ask.method, ask.path, ask.body, ask.headers);
      return std::to_string(reply.status) + " " + reply.body;
    });
    ASSERT_TRUE(seen) << ask.path;
    EXPECT_EQ(*seen, "403 Forbidden: this server only serves its own user's programs\n")
        << ask.method << " " << ask.path;
  }
  // The server's own user.
  EXPECT_EQ(HttpRequest(inst.http_port, "POST", "/mcp", kInitialize, kMCPHeaders).status, 200);
  EXPECT_EQ(HttpRequest(inst.http_port, "GET", "/ui/").status, 200);

  const std::string log = inst.ServerLog();
  EXPECT_NE(log.find("it belongs to uid " + std::to_string(*NobodyUid())), std::string::npos)
      << log;
}

TEST(PeerOwnerTest, ABackendPortHeldByAnotherUserStopsTheStart) {
  if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  NobodyListener impostor(inst.grpc_port);
  ASSERT_TRUE(impostor.ok());
  VelmoProcess velmo(inst, {});
  EXPECT_EQ(velmo.Wait(60s), 1) << velmo.Stderr();
  const std::string said = "port " + std::to_string(inst.grpc_port) +
                           " is held by another user's process (uid " +
                           std::to_string(*NobodyUid()) + ")";
  EXPECT_NE(inst.ServerLog().find(said), std::string::npos) << inst.ServerLog();
  EXPECT_NE(inst.ServerLog().find("Failed to auto-start Python service"), std::string::npos);
  EXPECT_EQ(inst.ServerLog().find("reattaching"), std::string::npos);
}

TEST(PeerOwnerTest, LogFilesAndTheirFolderAreTheOwnersAlone) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  // An installation from before: a readable folder and files.
  const fs::path logs = inst.root() / "logs";
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  for (const char* name : {"velmo-go.log", "velmo-python.log", "velmo-python.json"}) {
    std::ofstream(logs / name) << "old line\n";
    ::chmod((logs / name).c_str(), 0644);
  }
  {
    VelmoProcess velmo(inst, {});
    ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  }
  EXPECT_EQ(ModeOf(logs), 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    ++files;
    EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
  }
  EXPECT_GE(files, 4) << "the server's text and JSON logs and the backend's two";
}

}  // namespace
}  // namespace velmo::testing
