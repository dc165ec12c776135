// The real server, run as root (as CI runs it), against another local user: a client that
// dropped to `nobody` is refused on the MCP endpoint and the console, the owner is served, also
// while `nobody` floods the port with connections; a backend port held by `nobody` is not taken
// for the backend and does not keep the server from starting; the log files are private.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/other_user.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The server over HTTP, serving, for a test that acts as `nobody` against it.
class ServedToAnotherUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
    inst_.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
    velmo_.emplace(inst_, std::vector<std::string>{});
    ASSERT_TRUE(WaitUntilServing(inst_)) << velmo_->Stderr();
  }

  Installation inst_;
  std::optional<VelmoProcess> velmo_;
};

TEST_F(ServedToAnotherUserTest, OnlyTheServersOwnUserIsServed) {
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(inst_.http_port);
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
      auto reply = HttpRequest(inst_.http_port, ask.method, ask.path, ask.body, ask.headers);
      return std::to_string(reply.status) + " " + reply.body;
    });
    ASSERT_TRUE(seen) << ask.path;
    EXPECT_EQ(*seen, "403 Forbidden: this server only serves its own user's programs\n")
        << ask.method << " " << ask.path;
  }
  // The server's own user.
  EXPECT_EQ(HttpRequest(inst_.http_port, "POST", "/mcp", kInitialize, kMCPHeaders).status, 200);
  EXPECT_EQ(HttpRequest(inst_.http_port, "GET", "/ui/").status, 200);

  const std::string log = inst_.ServerLog();
  EXPECT_NE(log.find("it belongs to uid " + std::to_string(*NobodyUid())), std::string::npos)
      << log;
}

// Holds `count` connections to the port open for `seconds`, opening a new one for each that the
// server ends; gives "opened N" (run it as another user).
std::string HoldConnections(int port, int count, std::chrono::seconds seconds) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  auto open_one = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
  };
  long opened = 0;
  for (int i = 0; i < count; ++i, ++opened) open_one();
  const auto until = std::chrono::steady_clock::now() + seconds;
  std::vector<epoll_event> events(1024);
  while (std::chrono::steady_clock::now() < until) {
    const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < n; ++i) {
      ::close(events[i].data.fd);  // answered or ended: the slot is taken again at once
      open_one();
      ++opened;
    }
  }
  return "opened " + std::to_string(opened);
}

TEST_F(ServedToAnotherUserTest, AnotherUsersConnectionFloodLeavesTheOwnerServed) {
  // More connections than the server's cap of 4096, held for the whole run.
  std::atomic<bool> flooding{true};
  std::optional<std::string> flood;
  std::thread other([&] {
    flood = RunAsNobody([&] { return HoldConnections(inst_.http_port, 4200, 12s); });
    flooding = false;
  });
  std::this_thread::sleep_for(2s);  // the flood at full strength

  double worst_ms = 0;
  int rounds = 0;
  while (flooding.load()) {
    for (const char* path : {"/ui/", "/mcp"}) {
      const auto start = std::chrono::steady_clock::now();
      const auto reply = std::string(path) == "/mcp"
                             ? HttpRequest(inst_.http_port, "POST", path, kInitialize, kMCPHeaders)
                             : HttpRequest(inst_.http_port, "GET", path);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      worst_ms = std::max(worst_ms, ms);
      EXPECT_EQ(reply.status, 200) << path << " in round " << rounds << " after " << ms << " ms";
    }
    ++rounds;
    std::this_thread::sleep_for(200ms);
  }
  other.join();
  ASSERT_TRUE(flood);
  std::printf(
      "[ figures ] another user's flood (%s connections): %d rounds of /ui/ and /mcp, "
      "%.1f ms at worst\n",
      flood->c_str(), rounds, worst_ms);
  RecordProperty("worst_ms", std::to_string(worst_ms));
  EXPECT_GE(rounds, 3) << "the owner was asked too few times to tell";
  // The owner is still served once it is over.
  EXPECT_EQ(HttpRequest(inst_.http_port, "GET", "/ui/").status, 200);
}

TEST(PeerOwnerTest, ABackendPortHeldByAnotherUserIsNotTakenAndTheServerStartsAll) {
  if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  NobodyListener impostor(inst.grpc_port);
  ASSERT_TRUE(impostor.ok());
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  const std::string said = "port " + std::to_string(inst.grpc_port) +
                           " is held by another user's process (uid " +
                           std::to_string(*NobodyUid()) + ")";
  const std::string log = inst.ServerLog();
  EXPECT_NE(log.find(said), std::string::npos) << log;
  EXPECT_NE(log.find("the backend started now serves over its private socket"), std::string::npos);
  EXPECT_NE(log.find("Python service is ready"), std::string::npos);
  EXPECT_EQ(log.find("reattaching"), std::string::npos);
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
