// Starts bin/velmo the way a new user would: from a fresh installation folder of its own (the
// program, the backend's sources and virtual environment, a .env with free ports), with a
// clean environment, piped or null standard input, and captured output. Whatever the test
// leaves running (the server and the backend it started) is killed with the folder.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"

namespace velmo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary installation folder.
class Installation {
 public:
  // with_backend: the backend's sources and virtual environment are there.
  explicit Installation(bool with_backend = true, bool with_server = true) {
    static int counter = 0;
    root_ = fs::temp_directory_path() /
            ("velmo-it-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    const fs::path source = VELMO_SOURCE_DIR;
    // A copy, not a link: the program finds its .env beside itself.
    if (with_server) fs::copy_file(source / "bin" / "velmo", root_ / "bin" / "velmo");
    if (with_backend) {
      fs::create_directory_symlink(source / "python_service", root_ / "python_service");
      fs::create_directory_symlink(source / ".venv", root_ / ".venv");
    }
    auto ports = FreePorts(2);
    http_port = ports[0];
    grpc_port = ports[1];
  }
  ~Installation() {
    KillLeftovers();
    fs::remove_all(root_);
  }

  // The .env: the two ports, then the given lines.
  void WriteEnv(const std::vector<std::string>& lines) const {
    std::ofstream env(root_ / ".env");
    env << "MCP_SERVER_PORT=" << http_port << "\n"
        << "PYTHON_GRPC_PORT=" << grpc_port << "\n";
    for (const auto& line : lines) env << line << "\n";
  }

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] fs::path lock() const { return root_ / "velmo.lock"; }
  [[nodiscard]] std::string ServerLog() const { return ReadFile(root_ / "logs" / "velmo-go.log"); }

  // Processes whose command line names this folder (the backend runs from it).
  [[nodiscard]] std::vector<int> ProcessesInside() const {
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = readdir(proc)) {
      int pid = atoi(e->d_name);
      if (pid <= 0 || pid == getpid()) continue;
      std::string cmdline = ReadFile(fs::path("/proc") / e->d_name / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      std::string status = ReadFile(fs::path("/proc") / e->d_name / "status");
      if (status.find("State:\tZ") != std::string::npos) continue;
      if (cmdline.find(root_.string()) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
  }

  void KillLeftovers() const {
    for (int pid : ProcessesInside()) kill(pid, SIGKILL);
  }

  int http_port = 0;
  int grpc_port = 0;

 private:
  fs::path root_;
};

// One run of bin/velmo (or another program of the installation) inside an installation.
class VelmoProcess {
 public:
  enum class Stdin { Pipe, Null };

  // program: relative to the installation; env: "NAME=value" entries set on top of the clean
  // environment.
  VelmoProcess(const Installation& inst, std::vector<std::string> args, Stdin in = Stdin::Null,
               const std::string& relative_program = "bin/velmo",
               const std::vector<std::string>& env = {}) {
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    if (in == Stdin::Pipe) pipe2(in_pipe, O_CLOEXEC);
    pipe2(out_pipe, O_CLOEXEC);
    pipe2(err_pipe, O_CLOEXEC);
    std::string program = (inst.root() / relative_program).string();
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = CleanEnvironment();
    for (const auto& entry : env) {
      std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env_s, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env_s.push_back(entry);
    }
    // Everything the child needs is made before fork: only async-signal-safe calls after it.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = inst.root().string();
    pid_ = fork();
    if (pid_ == 0) {
      if (in == Stdin::Pipe) {
        dup2(in_pipe[0], 0);
      } else {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
      }
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      if (chdir(dir.c_str()) == 0) execve(program.c_str(), argv.data(), envp.data());
      const char* why = strerror(errno);
      [[maybe_unused]] auto n = write(2, why, strlen(why));
      _exit(127);
    }
    if (in == Stdin::Pipe) {
      close(in_pipe[0]);
      stdin_ = in_pipe[1];
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { Pump(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { Pump(fd, err_); });
  }

  ~VelmoProcess() {
    if (!exit_code_) {
      kill(pid_, SIGKILL);
      Wait(30s);
    }
    CloseStdin();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  [[nodiscard]] int pid() const { return pid_; }

  void Signal(int signo) const { kill(pid_, signo); }

  void WriteLine(const std::string& line) const {
    std::string data = line + "\n";
    [[maybe_unused]] auto n = write(stdin_, data.data(), data.size());
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  // The next whole line of standard output not yet taken.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    bool got = cv_.wait_for(lock, limit, [&] {
      return out_.find('\n', taken_) != std::string::npos;
    });
    if (!got) return std::nullopt;
    auto end = out_.find('\n', taken_);
    std::string line = out_.substr(taken_, end - taken_);
    taken_ = end + 1;
    return line;
  }

  // The exit code (128 + the signal for a killed process), or nothing within the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  std::string Stderr() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Waits until both output pipes have reached their end (the process and whatever inherited
  // them have closed them), so the captured text is complete.
  bool OutputClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pumps_done_ == 2; });
  }

  // Waits until standard error holds the text.
  bool StderrHas(const std::string& text, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, limit);
  }

 private:
  static std::vector<std::string> CleanEnvironment() {
    // Settings come from the installation's .env only; the machine's pip settings stay out.
    static const char* kOwn[] = {"MCP_",     "PYTHON_", "WEB_UI_",     "SERVER_LOG",
                                 "LOGGING_", "LOG_",    "DATA_",       "BACKUP_",
                                 "QDRANT",   "VELMO_",  "VIRTUAL_ENV", "PIP_"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool own = std::any_of(std::begin(kOwn), std::end(kOwn),
                             [&](const char* p) { return entry.rfind(p, 0) == 0; });
      if (!own) env.push_back(entry);
    }
    return env;
  }

  void Pump(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      auto n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    close(fd);
    {
      std::lock_guard lock(mu_);
      ++pumps_done_;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::mutex mu_;  // guards out_, err_, taken_, pumps_done_
  std::condition_variable cv_;
  std::string out_, err_;
  size_t taken_ = 0;
  int pumps_done_ = 0;
  std::optional<int> exit_code_;
  std::thread out_reader_, err_reader_;
};

struct HttpReply {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One request on its own connection ("Connection: close"), read to the end.
inline HttpReply HttpRequest(int port, const std::string& method, const std::string& path,
                             const std::string& body = "",
                             std::vector<std::string> extra_headers = {}) {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return reply;
  }
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = std::any_of(extra_headers.begin(), extra_headers.end(),
                              [](const std::string& h) { return h.rfind("Host:", 0) == 0; });
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extra_headers) request += h + "\r\n";
  request += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (;;) {
    auto n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (line.size() > 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[name] = value;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

inline bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return open;
}

// Waits until the router has replaced the start-up page.
inline bool WaitUntilServing(const Installation& inst) {
  return WaitUntil(
      [&] {
        auto status = HttpRequest(inst.http_port, "GET", "/").status;
        return status != 0 && status != 503;
      },
      90s);
}

// The headers of an MCP POST over streamable HTTP.
inline const std::vector<std::string> kMCPHeaders = {"Content-Type: application/json",
                                                     "Accept: application/json, text/event-stream"};

inline const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"integration","version":"1"}}})";

// The headers of the session that `init` (the answer to kInitialize) opened, once the server has
// been told that the client is initialized: what every later call of the session carries.
inline std::vector<std::string> SessionHeaders(int port, HttpReply& init) {
  auto headers = kMCPHeaders;
  headers.push_back("Mcp-Session-Id: " + init.headers["mcp-session-id"]);
  headers.push_back("MCP-Protocol-Version: 2025-06-18");
  HttpRequest(port, "POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
              headers);
  return headers;
}

}  // namespace velmo::testing
