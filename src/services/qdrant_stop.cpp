/*
 * Stops a Qdrant process recorded in a pid file and reads the environment settings for sharing and
 * port. stopQdrant checks in turn the shared setting, the file's content, its age and the kind of
 * process, and the first check that fails ends the call before anything is signalled. Past them it
 * signals the process tree, polls until the process is gone or the time is up, kills it if it is
 * still alive and deletes the file.
 */
#include "services/qdrant_stop.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <thread>

#include "config/env.h"
#include "platform/process.h"

namespace velmo::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kQdrantStopWait = 5s;
constexpr auto kQdrantPollStep = 200ms;
constexpr auto kPidFileSlack = 2s;

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

bool isQdrantShared() {
  std::string v = config::getenv("DATA_DOCUMENTS_QDRANT_SHARED", "");
  // An empty first variable counts as unset, but any other value decides: "no" there wins over "1"
  // in QDRANT_SHARED.
  if (v.empty()) v = config::getenv("QDRANT_SHARED", "");
  v = lower(v);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

int getQdrantHTTPPort() {
  int64_t port = config::getenvIntFallback("QDRANT_HTTP_PORT", 0);
  return port > 0 && port <= std::numeric_limits<int>::max() ? static_cast<int>(port) : 6333;
}

base::Status stopQdrant(const std::string& rootDir,
                        std::chrono::system_clock::time_point backendStarted,
                        const logging::Logger& log) {
  if (isQdrantShared()) {
    log.Info().Msg("Qdrant is configured as shared; skipping shutdown");
    return {};
  }

  std::string path = (fs::path(rootDir) / "qdrant.pid").string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // No pid file means there is nothing to stop, which is a success.
    if (errno == ENOENT) return {};
    return base::Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(fmt::format("read {}: failed", path));
  in.close();

  auto remove = [&] {
    // The error_code overload does not throw, so a failed removal is ignored.
    std::error_code ec;
    fs::remove(path, ec);
  };

  std::string_view text = content;
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string_view digits = text;
  // from_chars accepts no leading plus sign, so one is skipped here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text must be the number: "123abc" stops at the "a" and is refused. The range check
  // comes before the cast to int below.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      pid > std::numeric_limits<int>::max() || pid < std::numeric_limits<int>::min()) {
    log.Warn().Str("path", path).Msg("Removing qdrant.pid: unparseable content");
    remove();
    return {};
  }

  auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // With a start at 10:00:04, a file written at 10:00:03 passes, while one written at 10:00:01 is
  // stale even with the 2 s of slack.
  if (backendStarted == std::chrono::system_clock::time_point{} ||
      written + kPidFileSlack < backendStarted) {
    log.Warn()
        .Int("pid", pid)
        .Str("pid_file_written", rfc3339(written))
        .Msg("Stale qdrant.pid from a previous session — removing without signalling process");
    remove();
    return {};
  }

  int id = static_cast<int>(pid);
  // The system may have given a dead process's number to another program, so a recent file alone
  // is not enough to signal it.
  if (!platform::IsProbablyQdrant(id)) {
    log.Warn()
        .Int("pid", pid)
        .Msg(
            "PID in qdrant.pid does not appear to be a Qdrant process — removing file without "
            "signalling");
    remove();
    return {};
  }
  // This return leaves the file in place, so a later call can try again.
  if (auto open = platform::OpenProcess(id); !open) return open;
  log.Info().Int("pid", pid).Msg("Stopping Qdrant");

  // This status is what the caller gets; a failure is logged but does not skip the wait, the kill
  // or the removal.
  base::Status result = platform::TerminateProcessTree(id, false);
  if (!result) log.Warn().Err(result.error()).Msg("Failed to send Qdrant termination signal");
  auto until = std::chrono::steady_clock::now() + kQdrantStopWait;
  while (std::chrono::steady_clock::now() < until && platform::IsProcessAlive(id)) {
    std::this_thread::sleep_for(kQdrantPollStep);
  }
  if (platform::IsProcessAlive(id)) (void)platform::KillProcess(id);
  remove();
  return result;
}

}  // namespace velmo::services
