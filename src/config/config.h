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
  bool PythonAutoStart = true;
  std::string PythonServicePath;
  std::string PythonVenvPath;
  int64_t PythonMaxAutoRestarts = 3;
  std::chrono::nanoseconds PythonRestartCooldown = std::chrono::seconds(10);
  std::chrono::nanoseconds BackupGRPCTimeout = std::chrono::seconds(1800);
  std::string BackupDefaultDir;
};

// An empty root means: find it (the folder holding `.env`, else the working folder).
base::Result<Config> Load(const std::string& root = "");

}  // namespace velmo::config
