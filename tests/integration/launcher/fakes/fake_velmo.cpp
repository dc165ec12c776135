// A stand-in for bin/velmo that the launcher tests start: it prints coloured lines on both
// streams, answers the web console address with 503 and then 200 after a delay, may leave a
// sleeping grandchild in its process group, and exits with a chosen code. What it was started
// with (arguments, working folder, standard input, open descriptors) goes into a record file.
//
// Knobs (environment): FAKE_VELMO_READY_AFTER_MS (default 0; negative: never ready),
// FAKE_VELMO_READY_FILE (not ready until this file exists, so a test decides the moment),
// FAKE_VELMO_EXIT_CODE with FAKE_VELMO_EXIT_AFTER_MS (from the start) or
// FAKE_VELMO_EXIT_AFTER_READY_MS (from the first 200 answer); without a code it runs until
// killed.
// FAKE_VELMO_GRANDCHILD_PIDFILE, FAKE_VELMO_RECORD, FAKE_VELMO_LONG_LINE_BYTES,
// FAKE_VELMO_STDERR_LINES, FAKE_VELMO_LOG_LINE (a line appended to logs/velmo-go.log as the
// real server logs). The port and console path come from the environment, else `.env` in the
// working folder.
#include <dirent.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string setting(const std::string& name, const std::string& def) {
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  std::ifstream env(".env");
  std::string line;
  while (std::getline(env, line)) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return def;
}

long knob(const char* name, long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : def;
}

void say(FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

void record(int argc) {
  const char* path = std::getenv("FAKE_VELMO_RECORD");
  if (!path) return;
  std::ostringstream out;
  out << "args " << argc - 1 << "\n";
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd)) out << "cwd " << cwd << "\n";
  char target[4096] = {};
  auto n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  out << "stdin " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") << "\n";
  // Every descriptor beyond the standard three, with what it is.
  DIR* dir = opendir("/proc/self/fd");
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char what[4096] = {};
    auto len = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), what, sizeof what - 1);
    out << "fd " << fd << " " << (len > 0 ? std::string(what, static_cast<size_t>(len)) : "?")
        << "\n";
  }
  closedir(dir);
  std::ofstream(path) << out.str();
}

// A grandchild that sleeps in our process group, its parent gone.
void leaveGrandchild() {
  const char* pidfile = std::getenv("FAKE_VELMO_GRANDCHILD_PIDFILE");
  if (!pidfile) return;
  pid_t child = fork();
  if (child == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    std::ofstream(pidfile) << grandchild;
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char**) {
  record(argc);
  leaveGrandchild();

  say(stdout, "\033[32mINFO\033[0m Fake server starting up");
  say(stdout, "\033[36mDEBUG\033[0m plain line \033[1mwith\033[0m colour");
  say(stderr, "\033[33mWARN\033[0m fake warning on stderr");
  if (const char* line = std::getenv("FAKE_VELMO_LOG_LINE"); line && *line) {
    std::ofstream(std::string("logs/velmo-go.log"), std::ios::app) << line << "\n";
  }
  for (long i = 1; i <= knob("FAKE_VELMO_STDERR_LINES", 0); ++i)
    say(stderr, "stderr line " + std::to_string(i));
  if (long bytes = knob("FAKE_VELMO_LONG_LINE_BYTES", 0); bytes > 0) {
    say(stdout, std::string(static_cast<size_t>(bytes), 'x'));
    say(stdout, "after the long line");
  }

  const int port = std::atoi(setting("MCP_SERVER_PORT", "3235").c_str());
  std::string ui = setting("WEB_UI_PATH", "/ui");
  const long ready_after = knob("FAKE_VELMO_READY_AFTER_MS", 0);
  const std::string ready_file = setting("FAKE_VELMO_READY_FILE", "");
  const auto start = std::chrono::steady_clock::now();

  std::atomic<bool> answered{false};
  httplib::Server server;
  server.set_keep_alive_timeout(1);
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
    bool ready = ready_after >= 0 && elapsed >= ready_after &&
                 (ready_file.empty() || access(ready_file.c_str(), F_OK) == 0);
    if (ready && req.path == ui + "/") {
      res.set_content("console", "text/plain");
      answered = true;
    } else {
      res.status = 503;
      res.set_content("Starting Up", "text/plain");
    }
  });
  std::thread listener([&] { server.listen("127.0.0.1", port); });

  if (const char* code = std::getenv("FAKE_VELMO_EXIT_CODE")) {
    if (long after_ready = knob("FAKE_VELMO_EXIT_AFTER_READY_MS", -1); after_ready >= 0) {
      while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(after_ready));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(knob("FAKE_VELMO_EXIT_AFTER_MS", 0)));
    }
    say(stdout, "last line before exit");
    say(stderr, "\033[31mERROR\033[0m fake failure reason");
    std::fflush(nullptr);
    _exit(std::atoi(code));
  }
  listener.join();
  return 0;
}
