/*
 * Finds the root folder, loads its `.env` into the process environment and then fills one Config
 * from that environment. The order matters: the root decides which file is read, and the file must
 * be applied before the first setting is looked up. Variables that already exist win over the
 * file, and the file wins over the defaults written here. Relative paths in the settings are
 * resolved against the root, not the working folder. Load changes the environment of the whole
 * process, so it belongs before other threads that read it.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/path.h"
#include "config/env.h"
#include "platform/executable_path.h"

namespace velmo::config {

namespace {

// lstat does not follow links, so a symbolic link named `.env` counts even when its target is
// gone, and so does a folder of that name. Whether the entry can be read shows only when it is
// loaded.
bool HoldsEnvFile(const std::string& folder) {
  struct stat st {};
  return ::lstat(base::JoinPath(folder, ".env").c_str(), &st) == 0;
}

std::string Parent(const std::string& folder) {
  return std::filesystem::path(folder).parent_path().string();
}

base::Result<std::string> WorkingFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail("getwd: " + ec.message());
  return cwd.string();
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The program's own folder goes first, so an installed program finds the same root wherever it is
// started from. An empty argument skips its part of the search. With program_dir "/opt/x/bin",
// "/opt/x/bin" is tried first and then "/opt/x".
base::Result<std::string> findProjectRootFrom(const std::string& program_dir,
                                              const std::string& working_dir) {
  if (!program_dir.empty()) {
    if (HoldsEnvFile(program_dir)) return program_dir;
    // An installed program lives in <root>/bin.
    if (std::filesystem::path(program_dir).filename() == "bin") {
      std::string parent = Parent(program_dir);
      if (!parent.empty() && HoldsEnvFile(parent)) return parent;
    }
  }
  if (!working_dir.empty()) {
    std::string folder = working_dir;
    // Step 0 is the working folder itself and steps 1 to 5 are its ancestors, so at most six
    // folders are tried.
    for (int step = 0; step <= 5; ++step) {
      if (HoldsEnvFile(folder)) return folder;
      std::string parent = Parent(folder);
      // The parent of "/" is "/" again and the parent of a bare relative name is empty; either one
      // ends the climb.
      if (parent.empty() || parent == folder) break;  // the top of the path
      folder = parent;
    }
  }
  return base::Fail(".env file not found");
}

base::Result<std::string> findProjectRoot() {
  std::string program_dir;
  // A failure to find the executable or the working folder is not an error here: the name stays
  // empty and that part of the search is skipped.
  if (auto exe = platform::ExecutablePath()) program_dir = Parent(*exe);
  std::string working_dir = WorkingFolder().value_or("");
  return findProjectRootFrom(program_dir, working_dir);
}

std::string resolvePath(const std::string& root, const std::string& path) {
  if (path.empty()) return "";
  if (base::IsAbsolutePath(path)) return path;
  return base::JoinPath(root, path);
}

base::Result<Config> Load(const std::string& root_arg) {
  std::string root = root_arg;
  if (root.empty()) {
    if (auto found = findProjectRoot()) {
      root = *found;
    } else {
      // With no `.env` anywhere, the working folder still has to serve as root, since the relative
      // paths below are joined to it. Only here does failing to determine it stop the load.
      auto cwd = WorkingFolder();
      if (!cwd) return std::unexpected(cwd.error());
      root = *cwd;
    }
  }

  const std::string env_path = base::JoinPath(root, ".env");
  // Must run before the first getenv below. Any failure to load is only a warning, and lines
  // applied before a read error stay in force.
  if (!loadEnvFile(env_path)) {
    std::fprintf(stderr,
                 "Warning: .env file not found at %s (using defaults and environment variables)\n",
                 env_path.c_str());
  }

  Config c;
  c.RootDir = root;
  // The inner call supplies the default of the outer one: MCP_SERVER_NAME, then SERVER_NAME, then
  // "Velmo". A blank value counts as unset and falls through as well.
  c.ServerName = getenv("MCP_SERVER_NAME", getenv("SERVER_NAME", "Velmo"));
  c.ServerHost = getenv("MCP_SERVER_HOST", getenv("SERVER_HOST", "127.0.0.1"));
  // The two names differ in strictness: a malformed MCP_SERVER_PORT stops the load, while a
  // malformed SERVER_PORT quietly gives 3235. SERVER_PORT is looked at only when the first is
  // unset or blank. Neither value is checked against the range of port numbers here.
  if (!getenv("MCP_SERVER_PORT", "").empty()) {
    auto port = getenvInt("MCP_SERVER_PORT", 3235);
    if (!port) return std::unexpected(port.error().Wrap("invalid MCP_SERVER_PORT"));
    c.ServerPort = *port;
  } else {
    c.ServerPort = getenvIntFallback("SERVER_PORT", 3235);
  }
  c.ServerPath = getenv("MCP_SERVER_PATH", "/mcp");
  // Lower-cased so that later comparisons need to know one spelling only.
  c.ServerTransport = Lower(getenv("MCP_SERVER_TRANSPORT", "http"));
  c.ResourceDir = resolvePath(root, getenv("DATA_RESOURCES_DIRECTORY", "data/resources"));
  c.PythonGRPCHost = getenv("PYTHON_GRPC_HOST", "127.0.0.1");
  auto grpc_port = getenvInt("PYTHON_GRPC_PORT", 50051);
  if (!grpc_port) return std::unexpected(grpc_port.error().Wrap("invalid PYTHON_GRPC_PORT"));
  c.PythonGRPCPort = *grpc_port;
  c.PythonGRPCTimeout = getenvDuration("PYTHON_GRPC_TIMEOUT", std::chrono::seconds(30));
  c.PythonGRPCIngestionTimeout =
      getenvDuration("PYTHON_GRPC_INGESTION_TIMEOUT", std::chrono::seconds(300));
  c.SessionTimeout = getenvDuration("MCP_SESSION_TIMEOUT", std::chrono::nanoseconds(0));
  c.DisableLocalhostProtection = getenvBool("MCP_DISABLE_LOCALHOST_PROTECTION", false);
  c.WebUIEnabled = getenvBool("WEB_UI_ENABLED", true);
  c.WebUIPath = getenv("WEB_UI_PATH", "/ui");
  // In MiB; a value that is not a positive whole number (or would overflow) gives the default.
  if (const int64_t mib = getenvIntFallback("WEB_UI_MAX_UPLOAD_MB", 0);
      mib > 0 && mib <= (std::numeric_limits<int64_t>::max() >> 20)) {
    // The shift multiplies by 1048576, so 100 gives 104857600 bytes. When the test above fails,
    // the field keeps the default from its declaration in Config.
    c.WebUIMaxUploadBytes = mib << 20;
  }
  if (const int64_t mib = getenvIntFallback("INGEST_MAX_FILE_SIZE_MB", 0);
      mib > 0 && mib <= (std::numeric_limits<int64_t>::max() >> 20)) {
    c.IngestMaxFileBytes = mib << 20;
  }
  c.PythonAutoStart = getenvBool("PYTHON_AUTO_START", true);
  c.PythonServicePath =
      resolvePath(root, getenv("PYTHON_SERVICE_PATH", "python_service/velmo_service.py"));
  c.PythonVenvPath = resolvePath(root, getenv("PYTHON_VENV_PATH", ".venv"));
  c.PythonMaxAutoRestarts = getenvIntFallback("PYTHON_MAX_AUTO_RESTARTS", 3);
  c.PythonRestartCooldown = getenvDuration("PYTHON_RESTART_COOLDOWN", std::chrono::seconds(10));
  c.BackupGRPCTimeout = getenvDuration("PYTHON_GRPC_BACKUP_TIMEOUT", std::chrono::seconds(1800));
  c.BackupDefaultDir = resolvePath(root, getenv("BACKUP_DEFAULT_DIR", "data/backups"));
  return c;
}

}  // namespace velmo::config
