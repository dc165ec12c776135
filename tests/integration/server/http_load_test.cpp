// The running server under idle, oversized and slow clients: idle kept-alive connections cost
// (next to) no wake-ups, an endless request line is refused without being held, and hundreds of
// connections that dribble their headers leave the MCP endpoint and the console answering.
// Times and CPU shares are printed as measured figures; the assertions are on counts and sizes
// with room for a loaded machine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "support/raw_http.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

// The process's context switches (all its threads), user+system CPU ticks, and resident size.
struct ProcessSample {
  long long switches = 0;
  long long cpu_ticks = 0;
  long long rss_kb = 0;
};

long long Field(const std::string& status, const std::string& name) {
  auto at = status.find(name + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + name.size() + 1);
}

ProcessSample Sample(int pid) {
  ProcessSample s;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      const std::string status = ReadFile(base + "/task/" + e->d_name + "/status");
      s.switches +=
          Field(status, "voluntary_ctxt_switches") + Field(status, "nonvoluntary_ctxt_switches");
    }
    closedir(tasks);
  }
  // utime and stime are fields 14 and 15, after the command name in parentheses.
  const std::string stat = ReadFile(base + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) s.cpu_ticks += std::atoll(field.c_str());
  }
  s.rss_kb = Field(ReadFile(base + "/status"), "VmRSS");
  return s;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HttpLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.WriteEnv({});
    velmo_.emplace(inst_, std::vector<std::string>{}, VelmoProcess::Stdin::Null);
    ASSERT_TRUE(WaitUntilServing(inst_)) << velmo_->Stderr();
  }

  Installation inst_;
  std::optional<VelmoProcess> velmo_;
};

TEST_F(HttpLoadTest, IdleKeptAliveConnectionsCostNoWakeups) {
  // One browser tab's worth of connections, each kept alive after a request.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 6; ++i) {
    auto& c = idle.emplace_back(std::make_unique<RawConnection>(inst_.http_port));
    ASSERT_TRUE(c->Send("GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = c->ReadReply();
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->headers["connection"], "close");
  }
  std::this_thread::sleep_for(1s);  // let start-up work settle

  const auto before = Sample(velmo_->pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const auto after = Sample(velmo_->pid());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double wakeups = (after.switches - before.switches) / seconds;
  const double cpu = 100.0 * (after.cpu_ticks - before.cpu_ticks) / sysconf(_SC_CLK_TCK) / seconds;
  std::printf("[ figures ] 6 idle connections: %.1f wakeups/s, %.2f %% of a core\n", wakeups, cpu);
  RecordProperty("wakeups_per_second", std::to_string(wakeups));
  RecordProperty("cpu_percent", std::to_string(cpu));
  EXPECT_LT(wakeups, 50.0);

  // The connections are still usable afterwards.
  ASSERT_TRUE(idle[0]->Send("GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto again = idle[0]->ReadReply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(HttpLoadTest, EndlessRequestLineIsRefusedWithoutBeingHeld) {
  const long long rss_before = Sample(velmo_->pid()).rss_kb;
  int fd = Connect(inst_.http_port);
  ASSERT_GE(fd, 0);
  const std::string piece(1 << 20, 'a');
  ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
  long long peak = rss_before;
  size_t sent = 0;
  bool answered = false;
  // Up to 1 GiB of one request line, until the server answers or stops taking it.
  while (sent < (size_t{1} << 30)) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if (p.revents & POLLIN) {
      answered = true;
      break;
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
    if ((sent & ((64 << 20) - 1)) < piece.size())
      peak = std::max(peak, Sample(velmo_->pid()).rss_kb);
  }
  peak = std::max(peak, Sample(velmo_->pid()).rss_kb);
  std::string reply(512, '\0');
  ssize_t got = answered ? ::recv(fd, reply.data(), reply.size(), 0) : -1;
  ::close(fd);
  ASSERT_TRUE(answered) << "sent " << sent << " bytes without an answer";
  ASSERT_GT(got, 12);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 414");
  std::printf("[ figures ] refused after %zu bytes sent; RSS %lld kB -> peak %lld kB\n", sent,
              rss_before, peak);
  EXPECT_LT(peak - rss_before, 16 * 1024);
  // The server goes on serving.
  EXPECT_EQ(HttpRequest(inst_.http_port, "GET", "/ui/").status, 200);
}

TEST_F(HttpLoadTest, SlowHeaderClientsDoNotStarveOthers) {
  constexpr int kSlow = 600;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Connect(inst_.http_port);
    ASSERT_GE(fd, 0) << "connection " << i;
    ASSERT_GT(::send(fd, "GET /ui/ HTTP/1.1\r\nHost: 127.0.0.1\r\n", 37, MSG_NOSIGNAL), 0);
    slow.push_back(fd);
  }
  // One header byte a second from each of them while the others are served.
  std::atomic<bool> stop{false};
  std::thread dribble([&] {
    while (!stop.load()) {
      for (int fd : slow) ::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });

  double worst_ms = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto mcp = HttpRequest(inst_.http_port, "POST", "/mcp", kInitialize, kMCPHeaders);
    auto ui = HttpRequest(inst_.http_port, "GET", "/ui/");
    auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    worst_ms = std::max(worst_ms, ms);
    EXPECT_EQ(mcp.status, 200) << mcp.body;
    EXPECT_EQ(ui.status, 200);
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  dribble.join();
  std::printf("[ figures ] with %d slow-header connections: /mcp and /ui/ in %.1f ms at worst\n",
              kSlow, worst_ms);
  RecordProperty("worst_ms", std::to_string(worst_ms));
  for (int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace velmo::testing
