// The server's life cycle against what happens to real processes: a lock file that no live
// server holds, and a server killed without its shutdown, whose backend must not outlive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/fake_backend.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

// The backend the server started: the one other process running from the installation.
int BackendOf(const Installation& inst, int server) {
  int backend = 0;
  WaitUntil(
      [&] {
        auto inside = inst.ProcessesInside();
        std::erase(inside, server);
        backend = inside.size() == 1 ? inside.front() : 0;
        return backend != 0;
      },
      30s);
  return backend;
}

TEST(ServerLifecycle, ALockNoServerHoldsIsTakenOverWhateverItNames) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  pid_t unrelated = fork();  // a live process of another program, as a reused id would be
  if (unrelated == 0) {
    for (;;) pause();
  }
  for (const std::string& left : {std::to_string(gone), std::to_string(unrelated), std::string("1"),
                                  std::string("garbage")}) {
    SCOPED_TRACE("velmo.lock held " + left);
    Installation inst(false);
    inst.WriteEnv({"PYTHON_AUTO_START=false", "MCP_SERVER_TRANSPORT=http"});
    std::ofstream(inst.lock()) << left;
    VelmoProcess velmo(inst, {});
    ASSERT_TRUE(WaitUntil([&] { return HttpRequest(inst.http_port, "GET", "/").status != 0; }, 60s))
        << velmo.Stderr();
    EXPECT_EQ(ReadFile(inst.lock()), std::to_string(velmo.pid()));
    EXPECT_EQ(velmo.Stderr().find("[!]"), std::string::npos) << velmo.Stderr();
  }
  kill(unrelated, SIGKILL);
  waitpid(unrelated, nullptr, 0);
}

TEST(ServerLifecycle, AKilledServerTakesTheBackendItStartedWithIt) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  int backend = 0;
  {
    VelmoProcess velmo(inst, {});
    ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
    backend = BackendOf(inst, velmo.pid());
    ASSERT_NE(backend, 0);
    velmo.Signal(SIGKILL);
    ASSERT_EQ(velmo.Wait(10s), 128 + SIGKILL);
  }
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRuns(backend); }, 20s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  RecordProperty("backend_gone_ms", std::to_string(took.count()));
  EXPECT_TRUE(inst.ProcessesInside().empty());
  EXPECT_FALSE(PortOpen(inst.grpc_port));
  // The lock file stays behind, held by nobody: the next server starts, with a backend of its
  // own rather than one it would not supervise.
  ASSERT_TRUE(fs::exists(inst.lock()));
  VelmoProcess next(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << next.Stderr();
  EXPECT_EQ(inst.ServerLog().find("reattaching"), std::string::npos);
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(30s), 0);
  const std::string log = inst.ServerLog();
  EXPECT_NE(log.find("Graceful shutdown completed"), std::string::npos);
  // The backend's stop is told as one, not as a link that failed its check.
  const size_t stopping = log.rfind("Stopping Python service");
  ASSERT_NE(stopping, std::string::npos) << log;
  const std::string stop = log.substr(stopping);
  EXPECT_EQ(stop.find("not verified"), std::string::npos) << stop;
  EXPECT_EQ(stop.find("is restarting"), std::string::npos) << stop;
  EXPECT_NE(stop.find("Python service stopped; calls wait for its next start"), std::string::npos)
      << stop;
  EXPECT_FALSE(fs::exists(inst.lock()));
  EXPECT_TRUE(inst.ProcessesInside().empty());
}

// One run of tests/integration/server/long_write.py in the installation folder; its output.
std::string LongWrite(const Installation& inst, const std::string& args) {
  const std::string command = "cd '" + inst.root().string() + "' && /usr/bin/python3 '" +
                              VELMO_SOURCE_DIR + "/tests/integration/server/long_write.py' " +
                              args + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

std::string EnvironmentValue(int pid, const std::string& name) {
  std::string all = ReadFile(fs::path("/proc") / std::to_string(pid) / "environ");
  std::istringstream entries(all);
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "";
}

// The server killed outright while its backend deletes a large source, and a new server started
// at once: the old backend closes its port and ends within moments, its delete rolled back
// whole (or committed whole, never in part); the new server starts a backend of its own rather
// than take the one that is going, and that backend opens the store only once the old one has
// ended.
TEST(ServerLifecycle, AServerKilledDuringALongWriteLeavesOneWriterAndAWholeStore) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  std::string key;
  {  // A first run derives the data key; the store is then filled under it.
    VelmoProcess velmo(inst, {});
    ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
    key = EnvironmentValue(BackendOf(inst, velmo.pid()), "VELMO_ENCRYPTION_KEY");
    velmo.Signal(SIGTERM);
    ASSERT_EQ(velmo.Wait(30s), 0);
  }
  ASSERT_EQ(key.size(), 64u);
  constexpr int kDocuments = 20000;
  ASSERT_EQ(LongWrite(inst, "fill " + key + " " + std::to_string(kDocuments)), "");

  VelmoProcess first(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << first.Stderr();
  const int old = BackendOf(inst, first.pid());
  ASSERT_NE(old, 0);
  std::string deleted;
  std::jthread deleter(
      [&] { deleted = LongWrite(inst, "delete " + std::to_string(inst.grpc_port)); });
  const fs::path wal = inst.root() / "data" / "velmo.db-wal";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return fs::file_size(wal, ec) > (4u << 20) && !ec;
      },
      60s))
      << "the delete never got under way";
  first.Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(first.Wait(10s), 128 + SIGKILL);
  const size_t logBefore = ReadFile(inst.root() / "logs" / "velmo-python.log").size();

  VelmoProcess next(inst, {});
  ASSERT_TRUE(WaitUntil([&] { return !ProcessRuns(old); }, 30s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  RecordProperty("old_backend_gone_ms", std::to_string(took.count()));
  std::printf("the old backend ended %lld ms after its server was killed\n",
              static_cast<long long>(took.count()));
  ASSERT_TRUE(WaitUntilServing(inst)) << next.Stderr();
  deleter.join();
  EXPECT_EQ(inst.ServerLog().find("reattaching"), std::string::npos);

  // Both backends log into one file: what the old one did after the kill comes before the new
  // one's store is opened.
  const std::string log = ReadFile(inst.root() / "logs" / "velmo-python.log").substr(logBefore);
  const size_t oldStopped = log.find("Velmo backend stopped");
  const size_t newListening = log.find("Velmo backend listening on");
  ASSERT_NE(oldStopped, std::string::npos) << log;
  ASSERT_NE(newListening, std::string::npos) << log;
  EXPECT_LT(oldStopped, newListening) << log;
  const size_t free = log.find("The knowledge base is free after");
  if (free != std::string::npos) EXPECT_LT(oldStopped, free) << log;
  std::printf("the new backend %s\n", free != std::string::npos ? "waited for the old one to end"
                                                                : "found the knowledge base free");
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(30s), 0);

  std::istringstream counts(LongWrite(inst, "count"));
  std::string check;
  int docs = -1, chunks = -1, indexed = -1;
  counts >> check >> docs >> chunks >> indexed;
  while (!deleted.empty() && deleted.back() == '\n') deleted.pop_back();
  std::printf("the delete's reply: %s; documents left: %d\n", deleted.c_str(), docs);
  EXPECT_EQ(check, "ok");
  EXPECT_TRUE(docs == 0 || docs == kDocuments) << docs;
  EXPECT_EQ(chunks, docs * 10);
  EXPECT_EQ(indexed, chunks);
  if (deleted.rfind("ok", 0) == 0) EXPECT_EQ(docs, 0) << "a delete reported done was lost";
}

// An MCP client as assistants keep one: a session, and its event stream held open.
class AttachedMCPClient {
 public:
  explicit AttachedMCPClient(int port) : stream_(port, 30s) {
    auto init = HttpRequest(port, "POST", "/mcp", kInitialize, kMCPHeaders);
    session_ = init.headers["mcp-session-id"];
    if (session_.empty()) return;
    auto headers = kMCPHeaders;
    headers.push_back("Mcp-Session-Id: " + session_);
    HttpRequest(port, "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                headers);
    stream_.Send(
        "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
        "Mcp-Session-Id: " +
        session_ + "\r\n\r\n");
    // Attached once the stream's head has come.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(stream_.fd(), &c, 1, 0) == 1) {
      head += c;
    }
    attached_ = head.starts_with("HTTP/1.1 200");
  }
  [[nodiscard]] bool attached() const { return attached_; }

 private:
  RawConnection stream_;
  std::string session_;
  bool attached_ = false;
};

// A stop while MCP clients hold their event streams: the streams end first, so the HTTP
// server's shutdown has nothing to wait for. The backend is one the server did not start (it
// is not stopped), so the time is the server's own.
TEST(ServerLifecycle, AStopWithMCPClientsAttachedIsQuickAndClean) {
  FakeBackend backend;
  Installation inst(false);
  inst.grpc_port = std::stoi(backend.address().substr(backend.address().rfind(':') + 1));
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_AUTO_START=false"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  AttachedMCPClient first(inst.http_port), second(inst.http_port);
  ASSERT_TRUE(first.attached());
  ASSERT_TRUE(second.attached());

  const auto signalled = std::chrono::steady_clock::now();
  velmo.Signal(SIGTERM);
  const auto code = velmo.Wait(30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - signalled);
  std::printf("[ figures ] stop with two attached MCP clients: %lld ms\n",
              static_cast<long long>(took.count()));
  RecordProperty("stop_ms", std::to_string(took.count()));
  EXPECT_EQ(code, 0);
  // The HTTP shutdown gives up after 5 s and logs an error: a stop that waited for the streams
  // shows there.
  const std::string log = inst.ServerLog();
  EXPECT_NE(log.find("Graceful shutdown completed"), std::string::npos);
  EXPECT_EQ(log.find(" ERR "), std::string::npos) << log;
}

}  // namespace
}  // namespace velmo::testing
