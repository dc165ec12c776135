// Helpers shared by the logging tests: a temporary folder, a capturing output and a capture of
// one standard stream.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace velmo::logging::testing {

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` writes the chosen name over the X's, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmo-log-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text, not as an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size equals the number of
// records.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(bool fail = false) : fail_(fail) {}
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Stored before the failure is returned, so a failing output still shows how often it was
    // tried.
    lines_.emplace_back(line);
    if (fail_) return base::Fail("disk on fire");
    return {};
  }
  // Hands out a copy made under the lock, which stays valid while others write.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool fail_;
};

// Redirects fd (1 or 2) into a file for the object's lifetime.
class CaptureFd {
 public:
  CaptureFd(int fd, const std::string& file) : fd_(fd), file_(file) {
    // Text still buffered belongs to the old target and must leave before the switch.
    fflush(nullptr);
    saved_ = dup(fd_);
    int target = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(target, fd_);
    close(target);
  }
  ~CaptureFd() { Restore(); }
  // Ends the capture; later output goes to the original stream.
  std::string Text() {
    Restore();
    return ReadFile(file_);
  }

 private:
  // Runs once: `saved_` is -1 afterwards, so the destructor does nothing after `Text()`. The flush
  // comes first so that buffered text still lands in the file.
  void Restore() {
    if (saved_ < 0) return;
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace velmo::logging::testing
