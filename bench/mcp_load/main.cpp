// Load generator for MCP servers and for the bare gRPC backend. Prints one JSON object on
// standard output per run; `bench/run.mjs` turns those into the comparison table.
//
//   mcp_load http    --url URL --tool NAME [common options] [--pid PID]
//   mcp_load stdio   --tool NAME [common options] [--stderr FILE] -- SERVER COMMAND...
//   mcp_load grpc    --target HOST:PORT [common options]
//   mcp_load startup --url URL [--runs R] [--stderr FILE] -- SERVER COMMAND...
//   mcp_load startup --stdio [--runs R] [--stderr FILE] -- SERVER COMMAND...
// common options: --concurrency C (1) --calls N (2000) --warmup W (200) --settle-ms MS (1000)
//                 --max-seconds S (0: no limit) --warmup-max-seconds S (10)
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "grpc_floor.h"
#include "http_session.h"
#include "load_runner.h"
#include "mcp_messages.h"
#include "process.h"
#include "stdio_session.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// The defaults also stand for an absent option: a pid of -1 turns memory sampling off, and 0 for
// max_seconds means no limit. Whether the options suit the mode is checked by the Run functions,
// not while parsing.
struct Options {
  std::string mode;
  std::string url;
  std::string target;
  std::string tool;
  std::string stderr_path;
  std::int64_t concurrency = 1;
  std::int64_t calls = 2000;
  std::int64_t warmup = 200;
  std::int64_t runs = 5;
  std::int64_t settle_ms = 1000;
  std::int64_t max_seconds = 0;
  std::int64_t warmup_max_seconds = 10;
  pid_t pid = -1;
  bool stdio = false;
  std::vector<std::string> command;
};

constexpr const char* kUsage =
    "usage: mcp_load http --url URL --tool NAME [--pid PID] [options]\n"
    "       mcp_load stdio --tool NAME [--stderr FILE] [options] -- COMMAND...\n"
    "       mcp_load grpc --target HOST:PORT [options]\n"
    "       mcp_load startup (--url URL | --stdio) [--runs R] [--stderr FILE] -- COMMAND...\n"
    "options: --concurrency C --calls N --warmup W --settle-ms MS\n"
    "         --max-seconds S (timed part, 0: none) --warmup-max-seconds S (10)\n";

// Accepts plain digits only. from_chars skips no leading blanks and takes no plus sign, "12x"
// fails the end check, "-3" parses but is refused as negative, and a number too large for 64 bits
// sets ec.
std::optional<std::int64_t> ParseCount(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Takes the first argument as the mode without checking it, which main does later. An unknown
// flag, a missing value or a bad number gives nullopt, and main answers that with the usage text
// and exit status 2.
std::optional<Options> ParseOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Ends the parsing, since whatever follows belongs to the server command, even words that look
    // like options of this program.
    if (flag == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (flag == "--stdio") {
      options.stdio = true;
      continue;
    }
    // The flags from here on take a value, so --stdio, which has none, had to be handled before
    // this check.
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    // Writes the field only when the number is good; a bad one is reported through ok and ends the
    // parsing.
    auto count = [&](std::int64_t& field) {
      auto parsed = ParseCount(value);
      if (parsed) field = *parsed;
      return parsed.has_value();
    };
    bool ok = true;
    if (flag == "--url") options.url = value;
    else if (flag == "--target") options.target = value;
    else if (flag == "--tool") options.tool = value;
    else if (flag == "--stderr") options.stderr_path = value;
    else if (flag == "--concurrency") ok = count(options.concurrency);
    else if (flag == "--calls") ok = count(options.calls);
    else if (flag == "--warmup") ok = count(options.warmup);
    else if (flag == "--runs") ok = count(options.runs);
    else if (flag == "--settle-ms") ok = count(options.settle_ms);
    else if (flag == "--max-seconds") ok = count(options.max_seconds);
    else if (flag == "--warmup-max-seconds") ok = count(options.warmup_max_seconds);
    else if (flag == "--pid") {
      // count needs a 64-bit target, so the value passes through a local before it becomes a
      // pid_t.
      std::int64_t pid = 0;
      ok = count(pid);
      options.pid = static_cast<pid_t>(pid);
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // The upper bound comes from stdio mode, where the workers share one session and each gets its
  // own index from 0. It is applied in the other modes too.
  if (options.concurrency < 1 || options.concurrency > StdioSession::kSlots) return std::nullopt;
  return options;
}

// Writes to standard error, which keeps standard output for the JSON object, and returns the exit
// status so that callers can pass it straight on.
int Fail(const std::string& message) {
  std::cerr << "mcp_load: " << message << "\n";
  return 1;
}

// Resident-size samples around a run of a server process (absent when the pid is unknown).
class MemoryProbe {
 public:
  explicit MemoryProbe(pid_t pid) : pid_(pid) {}
  void Sample(const char* name) {
    // Without a usable pid nothing is stored, and Json then gives null instead of an empty object.
    if (pid_ > 0) samples_[name] = ReadMemory(pid_).rss_kb;
  }
  // Reads the size and the peak right after the load, then waits settle_ms and samples again. The
  // gap between end_rss_kb and settled_rss_kb shows how much memory the server gives back once it
  // is idle.
  void Finish(std::int64_t settle_ms) {
    if (pid_ <= 0) return;
    Sample("end_rss_kb");
    samples_["hwm_kb"] = ReadMemory(pid_).hwm_kb;
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    Sample("settled_rss_kb");
  }
  nlohmann::json Json() const { return samples_.empty() ? nlohmann::json(nullptr) : samples_; }

 private:
  pid_t pid_;
  nlohmann::json samples_ = nlohmann::json::object();
};

// dump without an indent keeps the object on one line, and endl flushes it for a reader on the
// other end of a pipe.
void Print(nlohmann::json result) { std::cout << result.dump() << std::endl; }

// Seconds convert to the plan's milliseconds without loss, and 0 stays 0, which RunLoad takes as
// no limit.
LoadPlan PlanOf(const Options& options) {
  return {.calls = options.calls,
          .warmup = options.warmup,
          .time_limit = std::chrono::seconds(options.max_seconds),
          .warmup_limit = std::chrono::seconds(options.warmup_max_seconds)};
}

// The part of the result known before the run. planned_calls is what was asked for; a time limit
// can make the real number smaller. The Run functions merge the summary over these keys, so the
// summary's value wins where both have one.
nlohmann::json Describe(const Options& options) {
  return {{"mode", options.mode},
          {"tool", options.tool},
          {"concurrency", options.concurrency},
          {"planned_calls", options.calls},
          {"warmup", options.warmup}};
}

// Opens every session before the load starts, so handshakes stay out of the timings. One session
// that fails to open ends the whole run, as fewer workers would not match the reported
// concurrency.
int RunHttp(const Options& options) {
  auto endpoint = ParseUrl(options.url);
  if (!endpoint) return Fail(endpoint.error());
  if (options.tool.empty()) return Fail("--tool is required");
  MemoryProbe memory(options.pid);
  // Taken before the first session exists, so the later samples also show what the sessions cost
  // the server.
  memory.Sample("start_rss_kb");
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (std::int64_t i = 0; i < options.concurrency; ++i) {
    auto session = std::make_unique<HttpSession>(*endpoint);
    if (auto opened = session->Open(); !opened) return Fail("session: " + opened.error());
    workers.push_back(std::make_unique<HttpToolWorker>(std::move(session), options.tool));
  }
  auto summary = RunLoad(workers, PlanOf(options),
                         [&memory] { memory.Sample("timed_start_rss_kb"); });
  // Each worker's destructor closes its session. This has to come before Finish, so that the
  // settled size is that of a server with these sessions ended.
  workers.clear();  // ends the sessions
  memory.Finish(options.settle_ms);
  auto result = Describe(options);
  result.update(ToJson(summary));
  result["memory"] = memory.Json();
  Print(result);
  return 0;
}

// Starts one child process and performs one handshake for all workers, unlike RunHttp, where each
// worker has a session of its own. The workers differ only in the index they are given.
int RunStdio(const Options& options) {
  if (options.tool.empty()) return Fail("--tool is required");
  if (options.command.empty()) return Fail("the server command follows --");
  auto session = StdioSession::Start(options.command, options.stderr_path);
  if (!session) return Fail(session.error());
  if (auto opened = (*session)->Open(); !opened) return Fail("session: " + opened.error());
  // The pid is that of the child just started, so --pid has no effect in this mode. The first
  // sample follows the handshake.
  MemoryProbe memory((*session)->pid());
  memory.Sample("start_rss_kb");
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (std::int64_t i = 0; i < options.concurrency; ++i)
    workers.push_back(std::make_unique<StdioToolWorker>(**session, i, options.tool));
  auto summary = RunLoad(workers, PlanOf(options),
                         [&memory] { memory.Sample("timed_start_rss_kb"); });
  // Must come before Stop, because the memory can only be read while the process exists.
  memory.Finish(options.settle_ms);
  int status = (*session)->Stop();
  auto result = Describe(options);
  result.update(ToJson(summary));
  result["memory"] = memory.Json();
  // Follows the shell's convention: an exit code is kept as it is, and death by a signal becomes
  // 128 plus its number, so SIGTERM (15) shows as 143.
  result["exit_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Print(result);
  return 0;
}

// Takes no memory samples, so the result has no memory entry and --pid is ignored.
int RunGrpc(const Options& options) {
  if (options.target.empty()) return Fail("--target is required");
  auto channel = grpc::CreateChannel(options.target, grpc::InsecureChannelCredentials());
  // gRPC channels connect lazily. Waiting here keeps the connection set-up out of the first call
  // and reports an unreachable target within 5 s instead of as a series of failed calls.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5)))
    return Fail("cannot connect to " + options.target);
  // NewStub returns a unique_ptr; it becomes a shared_ptr so that all workers call through the
  // same stub and channel.
  auto stub = std::shared_ptr<velmo::v1::RagService::Stub>(velmo::v1::RagService::NewStub(channel));
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (std::int64_t i = 0; i < options.concurrency; ++i)
    workers.push_back(std::make_unique<GrpcFloorWorker>(stub));
  auto summary = RunLoad(workers, PlanOf(options), nullptr);
  auto result = Describe(options);
  // Replaces whatever --tool said, since GrpcFloorWorker calls this method in any case.
  result["tool"] = "GetSupportedFormats";
  result.update(ToJson(summary));
  Print(result);
  return 0;
}

// Time from exec to the first successful initialize reply.
std::optional<double> StartupOnce(const Options& options, std::string* why) {
  // Over pipes one attempt is enough: a request written before the server is ready waits in the
  // pipe until it is read. The HTTP branch has to retry, as nothing listens on the port at first.
  if (options.stdio) {
    auto t0 = Clock::now();
    auto session = StdioSession::Start(options.command, options.stderr_path);
    if (!session) {
      *why = session.error();
      return std::nullopt;
    }
    auto opened = (*session)->Open();
    auto t1 = Clock::now();
    if (!opened) {
      *why = opened.error();
      return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  auto endpoint = ParseUrl(options.url);
  if (!endpoint) {
    *why = endpoint.error();
    return std::nullopt;
  }
  // Read before Spawn, so that creating the process counts as start-up time.
  auto t0 = Clock::now();
  auto child = Spawn(options.command, /*piped_stdio=*/false, options.stderr_path);
  if (!child) {
    *why = child.error();
    return std::nullopt;
  }
  std::optional<double> elapsed;
  auto give_up = t0 + std::chrono::seconds(30);
  // Ends when initialize succeeds, when the child exits or after 30 s. The limit is tested between
  // attempts, so the last one may run past it. On a time-out elapsed stays empty and why holds the
  // reason of the last attempt.
  while (Clock::now() < give_up) {
    if (TryInitialize(*endpoint, why)) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    // WNOHANG makes this a check that does not wait. Once it returns the pid, the child has been
    // reaped and the system may give its number to another process, so the pid is set to -1 before
    // Stop sees it.
    if (waitpid(child->pid, nullptr, WNOHANG) == child->pid) {
      child->pid = -1;
      *why = "server exited before answering initialize (last: " + *why + ")";
      break;
    }
    // A refused connection returns at once, so the pause keeps this loop from taking processor
    // time from the starting server. It also adds about 1 ms of uncertainty to the figure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reached after success, time-out and early exit alike, so that a server still running does not
  // hold the port when the next run starts.
  Stop(*child, std::chrono::milliseconds(0));
  return elapsed;
}

int RunStartup(const Options& options) {
  if (options.command.empty()) return Fail("the server command follows --");
  if (!options.stdio && options.url.empty()) return Fail("--url or --stdio is required");
  std::vector<double> times;
  for (std::int64_t run = 0; run < options.runs; ++run) {
    std::string why;
    auto elapsed = StartupOnce(options, &why);
    // One failed run ends the mode without printing a result, so the printed times always cover
    // the full number of runs.
    if (!elapsed) return Fail("start-up run " + std::to_string(run + 1) + ": " + why);
    times.push_back(*elapsed);
  }
  // Sorts a copy, because runs_ms reports the times in the order they were measured.
  auto sorted = times;
  std::sort(sorted.begin(), sorted.end());
  // The median is the element at size / 2: the third of five, and for an even count the upper of
  // the two middle ones, so the third of four. With --runs 0 the list is empty and both figures
  // are 0.
  nlohmann::json result = {{"mode", "startup"},
                           {"transport", options.stdio ? "stdio" : "http"},
                           {"runs_ms", times},
                           {"min_ms", sorted.empty() ? 0 : sorted.front()},
                           {"median_ms", sorted.empty() ? 0 : sorted[sorted.size() / 2]}};
  Print(result);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a server that dies mid-run must show up as an error, not kill us
  auto options = bench::ParseOptions(argc, argv);
  if (!options) {
    std::cerr << bench::kUsage;
    return 2;
  }
  // The Run functions return the exit status: 0 once a result is printed, even if some calls
  // failed and were counted as errors in it, and 1 when the run could not be carried out.
  if (options->mode == "http") return bench::RunHttp(*options);
  if (options->mode == "stdio") return bench::RunStdio(*options);
  if (options->mode == "grpc") return bench::RunGrpc(*options);
  if (options->mode == "startup") return bench::RunStartup(*options);
  // Reached for an unknown mode, which is only noticed after the options have parsed.
  std::cerr << bench::kUsage;
  return 2;
}
