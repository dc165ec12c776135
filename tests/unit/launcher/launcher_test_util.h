// Helpers of the launcher's unit tests: a fresh temporary folder that is the working folder for
// the test's life (the launcher works relative to it), and standard output captured into a
// file around a call (the launcher prints with plain writes to descriptor 1).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/text.h"

namespace velmo::launcher::testing {

namespace fs = std::filesystem;

using ::velmo::testing::ReadText;
using ::velmo::testing::WriteText;

class WorkingFolder {
 public:
  WorkingFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ =
        fs::temp_directory_path() / ("velmo-launcher-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~WorkingFolder() {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  [[nodiscard]] const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  fs::path previous_;
};

// What fn printed to standard output.
inline std::string CaptureStdout(const std::function<void()>& fn) {
  fs::path file = fs::temp_directory_path() / ("velmo-stdout-" + std::to_string(::getpid()));
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::close(out);
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text = ReadText(file);
  fs::remove(file);
  return text;
}

}  // namespace velmo::launcher::testing
