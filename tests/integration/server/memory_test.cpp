// The running server's private memory across bursts that once grew it for good: deeply nested
// JSON bodies (to the MCP endpoint and to a console route), and slow readers of a large log
// download; and its threads under hundreds of uploads that trickle in. After each burst the memory
// returns to within 20 MiB of its idle figure, and during the readers' burst the console still
// answers. Peaks and times are printed as measured figures; the assertions are on sizes and counts.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/raw_http.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

constexpr long long kMiB = 1024;  // in kB, as /proc gives sizes
constexpr long long kAllowedGrowth = 20 * kMiB;

// Private memory of the process: dirty pages nobody else shares (its heap, stacks and arenas).
long long PrivateKb(int pid) {
  const std::string rollup = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  const auto at = rollup.find("Private_Dirty:");
  return at == std::string::npos ? 0 : std::atoll(rollup.c_str() + at + 14);
}

int Threads(int pid) {
  int n = 0;
  if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(tasks)) n += e->d_name[0] != '.';
    closedir(tasks);
  }
  return n;
}

// The highest private memory seen while it runs.
class PeakSampler {
 public:
  explicit PeakSampler(int pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), PrivateKb(pid_));
            peak_threads_ = std::max(peak_threads_.load(), Threads(pid_));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~PeakSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long long peak() const { return peak_; }
  int peak_threads() const { return peak_threads_; }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> peak_{0};
  std::atomic<int> peak_threads_{0};
  std::thread thread_;
};

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.WriteEnv({});
    fs::create_directories(inst_.root() / "web" / "static");
    std::ofstream(inst_.root() / "web" / "static" / "styles.css") << "body{}";
    velmo_.emplace(inst_, std::vector<std::string>{}, VelmoProcess::Stdin::Null);
    ASSERT_TRUE(WaitUntilServing(inst_)) << velmo_->Stderr();
  }

  // Private memory once the server has served a little of everything and has been left alone.
  long long Idle() {
    for (int i = 0; i < 3; ++i) {
      HttpRequest(inst_.http_port, "POST", "/mcp", "[[[", kMCPHeaders);
      HttpRequest(inst_.http_port, "GET", "/ui/static/styles.css");
      HttpRequest(inst_.http_port, "GET", "/ui/services/logs/download?service=go");
    }
    std::this_thread::sleep_for(3s);
    return PrivateKb(velmo_->pid());
  }

  // Waits for the memory to come back near idle; the last figure seen.
  long long SettledNear(long long idle) {
    long long now = 0;
    WaitUntil([&] { return (now = PrivateKb(velmo_->pid())) <= idle + kAllowedGrowth; }, 20s);
    return now;
  }

  Installation inst_;
  std::optional<VelmoProcess> velmo_;
};

TEST_F(MemoryTest, DeeplyNestedBodiesAreRefusedAndLeaveNoMemoryBehind) {
  // 4 MB of brackets, under the body limit: no message or form of ours nests like this. Every
  // JSON body is read through the same bound, the MCP endpoint's and the console's alike.
  const std::string brackets = std::string(2'000'000, '[') + std::string(2'000'000, ']');
  struct Case {
    const char* path;
    std::string body;
    std::vector<std::string> headers;
    const char* refusal;  // in the reply's body
  } cases[] = {
      {"/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + brackets + "}}",
       kMCPHeaders, R"("code":-32700)"},
      {"/ui/documents/bulk-delete",
       R"({"file_paths":[],"a":)" + brackets + "}",
       {"Content-Type: application/json"},
       "invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const long long idle = Idle();
    constexpr int kBodies = 16;
    std::vector<HttpReply> replies(kBodies);
    PeakSampler sampler(velmo_->pid());
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < kBodies; ++i) {
        senders.emplace_back([&, i] {
          replies[i] = HttpRequest(inst_.http_port, "POST", c.path, c.body, c.headers);
        });
      }
    }
    sampler.Stop();
    for (const auto& reply : replies) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find(c.refusal), std::string::npos) << reply.body;
    }
    const long long after = SettledNear(idle);
    std::printf(
        "[ figures ] %d nested bodies to %s: private memory idle %lld kB, peak %lld kB, after "
        "%lld kB\n",
        kBodies, c.path, idle, sampler.peak(), after);
    EXPECT_LE(after, idle + kAllowedGrowth);
  }
}

TEST_F(MemoryTest, SlowReadersOfALogDownloadHoldNeitherMemoryNorTheConsole) {
  // A large backend log, appended to what the backend has written so far.
  {
    std::ofstream log(inst_.root() / "logs" / "velmo-python.log", std::ios::app);
    const std::string line(99, 'x');
    for (int i = 0; i < 70'000; ++i) log << line << '\n';
  }
  const long long idle = Idle();
  const int idle_threads = Threads(velmo_->pid());

  constexpr int kReaders = 100;
  PeakSampler sampler(velmo_->pid());
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto& r = readers.emplace_back(std::make_unique<RawConnection>(inst_.http_port, 30s, 4096));
    ASSERT_TRUE(r->Send(
        "GET /ui/services/logs/download?service=python HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  std::this_thread::sleep_for(2s);  // every download has filled its socket and waits

  const auto start = std::chrono::steady_clock::now();
  const auto css = HttpRequest(inst_.http_port, "GET", "/ui/static/styles.css");
  const double css_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  sampler.Stop();

  // One reader takes its whole download: the file, as it was when the request came.
  auto whole = readers.front()->ReadReply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_GE(whole->body.size(), size_t{7'000'000});
  readers.clear();

  const long long after = SettledNear(idle);
  std::printf(
      "[ figures ] %d slow readers of a %zu-byte log: private memory idle %lld kB, peak %lld kB, "
      "after %lld kB; threads %d -> %d; a static file meanwhile in %.1f ms\n",
      kReaders, whole->body.size(), idle, sampler.peak(), after, idle_threads,
      sampler.peak_threads(), css_ms);
  RecordProperty("static_file_ms", std::to_string(css_ms));
  EXPECT_LE(after, idle + kAllowedGrowth);
}

TEST_F(MemoryTest, ASignalEndsLogDownloadsInProgress) {
  {
    std::ofstream log(inst_.root() / "logs" / "velmo-python.log", std::ios::app);
    const std::string line(99, 'x');
    for (int i = 0; i < 70'000; ++i) log << line << '\n';
  }
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 20; ++i) {
    auto& r = readers.emplace_back(std::make_unique<RawConnection>(inst_.http_port, 30s, 4096));
    ASSERT_TRUE(r->Send(
        "GET /ui/services/logs/download?service=python HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  std::this_thread::sleep_for(1s);  // every download waits for its reader
  velmo_->Signal(SIGTERM);
  ASSERT_EQ(velmo_->Wait(60s), 0) << velmo_->Stderr();
  const std::string log = inst_.ServerLog();
  const auto stop = log.find("Starting graceful shutdown...");
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_EQ(log.find("Error during HTTP server shutdown", stop), std::string::npos)
      << log.substr(stop);
  EXPECT_NE(log.find("Graceful shutdown completed", stop), std::string::npos) << log.substr(stop);
}

TEST_F(MemoryTest, SlowUploadsHoldNoThreadAndEndAtTheirMinimumRate) {
  const int idle_threads = Threads(velmo_->pid());
  const std::string head =
      "POST /ui/ingest/file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst_.http_port) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.md\"\r\n\r\n";
  constexpr int kUploads = 600;
  PeakSampler sampler(velmo_->pid());
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    auto& u = uploads.emplace_back(std::make_unique<RawConnection>(inst_.http_port, 90s));
    ASSERT_TRUE(u->Send(head));
  }
  const auto started = std::chrono::steady_clock::now();
  // A byte every few seconds keeps each wait for bytes short; only the minimum rate ends them.
  std::jthread trickler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto& u : uploads) u->Send("x");
      for (int i = 0; i < 50 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2s);

  auto timed = [](auto&& request) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = request();
    return std::pair{std::move(reply), std::chrono::duration<double, std::milli>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()};
  };
  auto [init, init_ms] =
      timed([&] { return HttpRequest(inst_.http_port, "POST", "/mcp", kInitialize, kMCPHeaders); });
  ASSERT_EQ(init.status, 200) << init.body;
  auto headers = kMCPHeaders;
  headers.push_back("Mcp-Session-Id: " + init.headers["mcp-session-id"]);
  headers.push_back("MCP-Protocol-Version: 2025-06-18");
  auto [search, search_ms] = timed([&] {
    return HttpRequest(
        inst_.http_port, "POST", "/mcp",
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search_documents","arguments":{"query":"harbour"}}})",
        headers);
  });
  EXPECT_EQ(search.status, 200) << search.body;
  EXPECT_NE(search.body.find(R"("id":2)"), std::string::npos) << search.body;
  auto [dashboard, dashboard_ms] =
      timed([&] { return HttpRequest(inst_.http_port, "GET", "/ui/"); });
  EXPECT_EQ(dashboard.status, 200);

  // Each upload is cut with 408 once it has fallen below its minimum rate.
  int timed_out = 0;
  for (auto& u : uploads) {
    auto reply = u->ReadReply();
    timed_out += reply && reply->status == 408;
  }
  const double ended_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  trickler.request_stop();
  sampler.Stop();
  std::printf(
      "[ figures ] %d trickling uploads: threads idle %d, peak %d; MCP initialize %.1f ms, "
      "search %.1f ms, dashboard %.1f ms meanwhile; %d cut with 408, the last after %.1f s\n",
      kUploads, idle_threads, sampler.peak_threads(), init_ms, search_ms, dashboard_ms, timed_out,
      ended_s);
  EXPECT_EQ(timed_out, kUploads);
  // Uploads waiting for bytes take no handler thread each: the pool (512 threads at most) grows
  // only for the burst of their heads and pieces, each handled in a moment, and never reaches
  // its cap, as it did when every upload held a thread.
  EXPECT_LT(sampler.peak_threads(), idle_threads + 512);
  // Nothing of them is left behind.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto temp = inst_.root() / "data" / "temp";
        return !fs::exists(temp) || fs::is_empty(temp);
      },
      10s));
}

}  // namespace
}  // namespace velmo::testing
