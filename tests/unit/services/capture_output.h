// A logger output that keeps every record, for tests that check what was logged.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace velmo::services::testing {

class CaptureOutput : public logging::Output {
 public:
  base::Status Write(std::string_view line) override {
    auto record = nlohmann::json::parse(line, nullptr, false);
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard lock(mu_);
      records_.push_back(record);
      hook = onRecord_;
    }
    if (hook) hook(record);
    return {};
  }
  // Runs inside the logging call, so a test sees the state of the moment a record is written.
  void OnRecord(std::function<void(const nlohmann::json&)> hook) {
    std::lock_guard lock(mu_);
    onRecord_ = std::move(hook);
  }
  std::vector<nlohmann::json> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<nlohmann::json> WithMessage(const std::string& message) {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.is_object() && r.value("message", "") == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
  std::function<void(const nlohmann::json&)> onRecord_;
};

// A logger writing only to the returned capture (and a text file in a temporary folder).
inline logging::Logger CapturingLogger(std::shared_ptr<CaptureOutput>& capture) {
  capture = std::make_shared<CaptureOutput>();
  logging::LogConfig cfg;
  cfg.folder = ::testing::TempDir() + "/services_test_logs";
  cfg.console = false;
  cfg.json = false;
  cfg.level = "debug";
  auto logger = logging::Setup("velmo", &cfg, {capture});
  return logger ? *logger : logging::Logger();
}

}  // namespace velmo::services::testing
