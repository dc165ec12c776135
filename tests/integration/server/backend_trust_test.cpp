// The real server and its own backend against what may hold the backend's port: another local
// user who lies in wait for it (the stranger gets the port after a crash and a restart, but
// never a byte from the server, and the owner's calls go on over the backend's private socket
// while the Status page says who holds the port), that user's listeners
// elsewhere on the same port number (no concern), a program of the owner's that is no backend
// (named at start-up), a backend setting on another machine (refused before any connection),
// and a backend killed while serving (back within its first back-off).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "support/other_user.h"
#include "velmo_process.h"

namespace velmo::testing {
namespace {

// A process of `nobody` that, once told to go, tries every millisecond to listen on the port and,
// once it does, accepts whatever connects and counts what it is sent. Forked before the test
// starts any thread, so the child may run ordinary code; it reports through a pipe.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    if (!NobodyUid()) return;
    int control[2], report[2];
    // Close-on-exec: the server started later must not hold the control pipe open.
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(report[0]);
      if (!DropToNobody()) ::_exit(2);
      Run(port, control[0], report[1]);
      ::_exit(0);
    }
    ::close(control[0]);
    ::close(report[1]);
    control_ = control[1];
    reader_ = std::thread([this, fd = report[0]] {
      char event[2];
      while (::read(fd, event, 1) == 1) {
        if (event[0] == 'B') ++binds_;
        if (event[0] == 'C') ++connections_;
        if (event[0] == 'D') ++bytes_;
      }
      ::close(fd);
    });
  }
  ~PortSquatter() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }

  // Starts the bind loop.
  void Go() const { [[maybe_unused]] auto n = ::write(control_, "g", 1); }
  // Lets go of the port, stops trying and ends.
  void Stop() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ <= 0) return;
    if (!WaitUntil([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] int binds() const { return binds_; }
  [[nodiscard]] int connections() const { return connections_; }
  [[nodiscard]] int bytes() const { return bytes_; }

 private:
  static void Run(int port, int control, int report) {
    char command = 0;
    if (::read(control, &command, 1) != 1 || command != 'g') return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    pollfd watched[66];
    int count = 1;  // [0]: control, [1]: the listener once bound, then connections
    watched[0] = {control, POLLIN, 0};
    for (;;) {
      if (count == 1) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 64) == 0) {
          watched[count++] = {fd, POLLIN, 0};
          (void)!::write(report, "B", 1);
        } else {
          ::close(fd);
        }
      }
      if (::poll(watched, static_cast<nfds_t>(count), count == 1 ? 1 : -1) < 0) continue;
      if (watched[0].revents != 0) return;  // told to stop: everything closes with the process
      for (int i = 1; i < count; ++i) {
        if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (i == 1) {
          int conn = ::accept(watched[1].fd, nullptr, nullptr);
          if (conn >= 0 && count < 66) {
            watched[count++] = {conn, POLLIN, 0};
            (void)!::write(report, "C", 1);
          } else if (conn >= 0) {
            ::close(conn);
          }
          continue;
        }
        char data[4096];
        ssize_t n = ::read(watched[i].fd, data, sizeof data);
        if (n > 0) {
          for (ssize_t k = 0; k < n; ++k) (void)!::write(report, "D", 1);
        } else {
          ::close(watched[i].fd);
          watched[i--] = watched[--count];
        }
      }
    }
  }

  pid_t pid_ = -1;
  int control_ = -1;
  std::thread reader_;
  std::atomic<int> binds_{0}, connections_{0}, bytes_{0};
};

int ParentOf(int pid) {
  std::string stat = ReadFile(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

// The backend process the server started.
int BackendOf(const Installation& inst, int server) {
  for (int pid : inst.ProcessesInside()) {
    if (ParentOf(pid) == server) return pid;
  }
  return -1;
}

// An MCP session of the owner, calling search_documents.
class OwnerSession {
 public:
  explicit OwnerSession(int port) : port_(port) {
    auto init = HttpRequest(port_, "POST", "/mcp", kInitialize, kMCPHeaders);
    headers_ = SessionHeaders(port_, init);
  }

  // The tool's text; "ERROR " in front when the call failed.
  std::string Search(const std::string& query) {
    nlohmann::json call = {
        {"jsonrpc", "2.0"},
        {"id", ++id_},
        {"method", "tools/call"},
        {"params", {{"name", "search_documents"}, {"arguments", {{"query", query}}}}}};
    auto reply = HttpRequest(port_, "POST", "/mcp", call.dump(), headers_);
    auto data = reply.body.find("data: ");
    if (data == std::string::npos) return "no reply: " + reply.body;
    auto json = nlohmann::json::parse(reply.body.substr(data + 6), nullptr, false);
    const auto& result = json["result"];
    if (!result.is_object()) return "no result: " + reply.body;
    std::string text = result["content"][0]["text"];
    return result.value("isError", false) ? "ERROR " + text : text;
  }

 private:
  int port_;
  int id_ = 1;
  std::vector<std::string> headers_;
};

TEST(BackendTrustTest, AStrangerOnTheBackendPortIsSentNothingAndCostsTheOwnerNothing) {
  if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Installation inst;
  // Frequent health checks and room for automatic restarts, so the test need not wait long.
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_HEALTH_CHECK_INTERVAL=1s",
                 "PYTHON_MAX_AUTO_RESTARTS=20"});
  // Forked before any thread of this test runs; the second lies in wait for a plain restart.
  PortSquatter squatter(inst.grpc_port);
  PortSquatter squatterAgain(inst.grpc_port);
  ASSERT_TRUE(squatter.started() && squatterAgain.started());
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  OwnerSession owner(inst.http_port);
  ASSERT_EQ(owner.Search("anything").rfind("ERROR", 0), std::string::npos);

  // The stranger takes the port the moment a crash frees it; the backend started next serves
  // the server over its private socket all the same.
  squatter.Go();
  const int first = BackendOf(inst, velmo.pid());
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return squatter.binds() > 0; }, 30s)) << "the port never freed";
  std::string said;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const int now = BackendOf(inst, velmo.pid());
        return now > 0 && now != first &&
               (said = owner.Search("secret plans")).rfind("ERROR", 0) == std::string::npos;
      },
      60s))
      << said << "\n"
      << inst.ServerLog();

  // The Status page says who holds the port, and the backend runs.
  const std::string held = "TCP port " + std::to_string(inst.grpc_port) +
                           " is held by another user&#39;s program (uid " +
                           std::to_string(*NobodyUid()) + ")";
  std::string python;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string page = HttpRequest(inst.http_port, "GET", "/ui/status").body;
        const auto card = page.find("<h3>Python Service</h3>");
        if (card == std::string::npos) return false;
        python = page.substr(card, page.find("service-status-card", card) - card);
        return python.find("status-running") != std::string::npos &&
               python.find(held) != std::string::npos;
      },
      30s))
      << python;

  // A plain restart while another stranger lies in wait for the port: the owner's calls go on.
  squatter.Stop();
  squatterAgain.Go();
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(inst.http_port);
  auto restart = HttpRequest(inst.http_port, "POST", "/ui/services/python/restart", "",
                             {origin, "HX-Request: true"});
  EXPECT_EQ(restart.status, 200) << restart.body;
  EXPECT_TRUE(WaitUntil([&] { return squatterAgain.binds() > 0; }, 30s));
  EXPECT_TRUE(WaitUntil(
      [&] { return (said = owner.Search("anything")).rfind("ERROR", 0) == std::string::npos; },
      60s))
      << said;
  squatterAgain.Stop();
  EXPECT_EQ(squatter.bytes() + squatterAgain.bytes(), 0)
      << "connections: " << squatter.connections() + squatterAgain.connections();
}

// Fills the connection table with `fill` time-wait entries of its own (loopback only: connect to
// a listener of its own and close first), then connects to the port and closes at once, about
// every 2 ms, for `seconds`; gives "made N" (run it as another user).
std::string FillTableThenConnectAndClose(int port, int fill, std::chrono::seconds seconds) {
  auto loopback = [](int to) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(to));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  };
  const int sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in own = loopback(0);
  socklen_t length = sizeof own;
  ::bind(sink, reinterpret_cast<sockaddr*>(&own), sizeof own);
  ::listen(sink, 1024);
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&own), &length);
  for (int i = 0; i < fill; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0) {
      const int s = ::accept(sink, nullptr, nullptr);
      ::close(c);  // the end closed first lingers in time-wait
      if (s >= 0) ::close(s);
    } else {
      ::close(c);
    }
  }
  long made = 0;
  const sockaddr_in target = loopback(port);
  const auto until = std::chrono::steady_clock::now() + seconds;
  while (std::chrono::steady_clock::now() < until) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) ++made;
    ::close(c);
    std::this_thread::sleep_for(2ms);
  }
  return "made " + std::to_string(made);
}

// Another account fills the connection table, then connects to the backend's TCP port and closes
// at once, over and over, while the owner searches: the owner's searches and the health checks go
// on (timings printed), and nothing is restarted.
TEST(BackendTrustTest, AConnectAndCloseFloodOverAFullTableCostsTheOwnerNothing) {
  if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_HEALTH_CHECK_INTERVAL=1s"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  OwnerSession owner(inst.http_port);
  ASSERT_EQ(owner.Search("anything").rfind("ERROR", 0), std::string::npos);

  std::optional<std::string> flood;
  std::atomic<bool> flooding{true};
  std::thread other([&] {
    flood = RunAsNobody([&] { return FillTableThenConnectAndClose(inst.grpc_port, 20000, 20s); });
    flooding = false;
  });
  std::vector<double> ms;
  int failed = 0;
  std::string said;
  while (flooding) {
    const auto start = std::chrono::steady_clock::now();
    if ((said = owner.Search("harbour tides")).rfind("ERROR", 0) == 0) ++failed;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    std::this_thread::sleep_for(50ms);
  }
  other.join();
  ASSERT_TRUE(flood);
  std::sort(ms.begin(), ms.end());
  std::printf(
      "[ figures ] owner's searches during another user's flood (%s): %zu, median %.1f ms,"
      " worst %.1f ms\n",
      flood->c_str(), ms.size(), ms.empty() ? 0.0 : ms[ms.size() / 2],
      ms.empty() ? 0.0 : ms.back());
  EXPECT_EQ(failed, 0) << said;
  EXPECT_GT(ms.size(), 10u);
  const std::string log = inst.ServerLog();
  EXPECT_EQ(log.find("Health check failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Attempting auto-restart"), std::string::npos) << log;
}

TEST(BackendTrustTest, AnotherUsersListenersElsewhereOnThePortNumberDoNotStopTheServer) {
  if (!OtherUserAvailable()) GTEST_SKIP() << "needs root to act as nobody";
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  // Idle, on addresses a connection to 127.0.0.1 never reaches.
  NobodyListener second(inst.grpc_port, "127.0.0.2");
  NobodyListener v6(inst.grpc_port, "::1");
  ASSERT_TRUE(second.ok());
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr() << inst.ServerLog();
  OwnerSession owner(inst.http_port);
  const std::string said = owner.Search("anything");
  EXPECT_EQ(said.rfind("ERROR", 0), std::string::npos) << said;
  EXPECT_EQ(inst.ServerLog().find("held by another user"), std::string::npos);
}

TEST(BackendTrustTest, AProgramOfTheOwnersThatIsNoBackendIsNamedAndTheStartStops) {
  Installation inst;
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http"});
  // A plain listener of the owner's on the backend port: it takes each connection and closes it.
  const std::string script =
      "import socket\n"
      "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', " +
      std::to_string(inst.grpc_port) +
      ")); s.listen(8)\n"
      "print('listening', flush=True)\n"
      "while True:\n"
      "    c, _ = s.accept(); c.close()\n";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(ready[1], 1);
    ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char line[16] = {};
  ASSERT_GT(::read(ready[0], line, sizeof line), 0);
  ::close(ready[0]);

  const auto started = std::chrono::steady_clock::now();
  VelmoProcess velmo(inst, {});
  auto code = velmo.Wait(150s);
  std::printf("start-up ended after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(code, 1) << velmo.Stderr();
  const std::string log = inst.ServerLog();
  const std::string named = "port " + std::to_string(inst.grpc_port) + " is held by pid " +
                            std::to_string(holder) +
                            " (python3), which does not answer as a Velmo backend: stop that "
                            "program, or set PYTHON_GRPC_PORT to a free port";
  EXPECT_NE(log.find(named), std::string::npos) << log;
  // Each change of the link is logged once, not once per connection.
  size_t changes = 0;
  for (size_t at = 0; (at = log.find("Python service refused", at)) != std::string::npos; ++at) {
    ++changes;
  }
  for (size_t at = 0; (at = log.find("Python service not verified", at)) != std::string::npos;
       ++at) {
    ++changes;
  }
  EXPECT_LE(changes, 3u) << log;
}

TEST(BackendTrustTest, ABackendOnAnotherMachineIsRefusedBeforeAnyConnection) {
  Installation inst;
  // A documentation address: nothing is ever sent there, the setting is refused first.
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_GRPC_HOST=192.0.2.1"});
  VelmoProcess velmo(inst, {});
  ASSERT_EQ(velmo.Wait(60s), 1) << velmo.Stderr();
  const std::string log = inst.ServerLog();
  EXPECT_NE(log.find("The backend must run on this machine"), std::string::npos) << log;
  EXPECT_NE(log.find("PYTHON_GRPC_HOST 192.0.2.1 is another machine (192.0.2.1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Spawning Python service"), std::string::npos) << log;
  EXPECT_EQ(log.find("Waiting for Python service"), std::string::npos) << log;
}

TEST(BackendTrustTest, AKilledBackendIsBackWithinItsFirstBackOff) {
  Installation inst;
  // Health checks far apart: only the exit brings the backend back within the test.
  inst.WriteEnv({"MCP_SERVER_TRANSPORT=http", "PYTHON_HEALTH_CHECK_INTERVAL=10m"});
  VelmoProcess velmo(inst, {});
  ASSERT_TRUE(WaitUntilServing(inst)) << velmo.Stderr();
  OwnerSession owner(inst.http_port);
  ASSERT_EQ(owner.Search("anything").rfind("ERROR", 0), std::string::npos);
  const int first = BackendOf(inst, velmo.pid());
  ASSERT_GT(first, 0);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  std::string said;
  EXPECT_TRUE(WaitUntil(
      [&] { return (said = owner.Search("anything")).rfind("ERROR", 0) == std::string::npos; },
      60s))
      << said << "\n"
      << inst.ServerLog();
  std::printf("search answered again %.1f s after kill -9 of the backend\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_NE(BackendOf(inst, velmo.pid()), first);
  const std::string log = inst.ServerLog();
  // The restart came from the exit, not from failed health checks.
  const auto at = log.find("Attempting auto-restart of Python service");
  ASSERT_NE(at, std::string::npos) << log;
  const auto from = log.rfind('\n', at) + 1;
  const std::string line = log.substr(from, log.find('\n', at) - from);
  EXPECT_NE(line.find("exit"), std::string::npos) << line;
  EXPECT_EQ(log.find("Health check failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace velmo::testing
