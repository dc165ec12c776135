// Settings of both programs, read once at start from `.env` and the environment by Load.
// The record is owned by the program's entry and read-only once other tasks start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmo::config {

struct Config {
  std::string RootDir;
  std::string ServerName = "Velmo";
  std::string ServerHost = "127.0.0.1";
  int64_t ServerPort = 3235;
  std::string ServerPath = "/mcp";
  std::string ServerTransport = "http";
  std::string ResourceDir;
  std::string PythonGRPCHost = "127.0.0.1";
  int64_t PythonGRPCPort = 50051;
  std::chrono::nanoseconds PythonGRPCTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds PythonGRPCIngestionTimeout = std::chrono::seconds(300);
  std::chrono::nanoseconds SessionTimeout{0};
  bool DisableLocalhostProtection = false;
  bool WebUIEnabled = true;
  std::string WebUIPath = "/ui";
  // The largest upload request the web console takes (all files of one upload together).
  int64_t WebUIMaxUploadBytes = int64_t{2048} << 20;
  // The largest file the backend ingests (INGEST_MAX_FILE_SIZE_MB, read as the backend reads it):
  // an uploaded file is refused as soon as it passes this.
  int64_t IngestMaxFileBytes = int64_t{100} << 20;
  bool PythonAutoStart = true;
  std::string PythonServicePath;
  std::string PythonVenvPath;
  int64_t PythonMaxAutoRestarts = 3;
  std::chrono::nanoseconds PythonRestartCooldown = std::chrono::seconds(10);
  std::chrono::nanoseconds BackupGRPCTimeout = std::chrono::seconds(1800);
  std::string BackupDefaultDir;
};

// An empty root means: find it (the folder holding `.env`, else the working folder). Loads
// `<root>/.env` into the environment (a missing file is a warning on standard error) and reads
// every setting. Fails only on a bad MCP_SERVER_PORT or PYTHON_GRPC_PORT, or when the working
// folder is needed and cannot be determined.
base::Result<Config> Load(const std::string& root = "");

// The first folder holding an entry named `.env`: the program's folder, its parent when the
// program's folder is named "bin", the working folder, then up to five of its ancestors.
// Error ".env file not found".
base::Result<std::string> findProjectRoot();
// The same search from given folders (the program's and the working one).
base::Result<std::string> findProjectRootFrom(const std::string& program_dir,
                                              const std::string& working_dir);

// "" for "", an absolute path unchanged, otherwise root joined with path and cleaned.
std::string resolvePath(const std::string& root, const std::string& path);

// Sets each KEY=value of the file that is not yet in the environment (an existing empty
// variable counts as set). Lines: blanks trimmed, "#" comments, optional "export ", split at
// the first "=", quotes stripped from both ends of the value. Lines over 64 KiB stop the
// reading with an error after the lines before them were applied.
base::Status loadEnvFile(const std::string& path);

}  // namespace velmo::config
