// The output chain of one Setup: console text, JSON file, text file, then the extra outputs,
// in that order. One mutex per chain is held for the whole chain while a record is written, so
// lines of different records never interleave in any output; outputs must therefore not log
// through the logger that owns them.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logging/logger.h"

namespace velmo::logging {

// One output of the chain; gets the record and its JSON line (ending in '\n').
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(const nlohmann::ordered_json& record, std::string_view json_line) = 0;
};

class Core {
 public:
  explicit Core(std::vector<std::unique_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}

  // A failed output stops the record there; the failure is reported on standard error.
  void Write(const nlohmann::ordered_json& record);

 private:
  std::mutex mu_;  // held across the whole chain for one record
  std::vector<std::unique_ptr<Sink>> sinks_;
};

// The sinks Setup puts together; exposed for tests.
std::unique_ptr<Sink> MakeTextSink(int fd, bool colour);  // console: fd 1, coloured
std::unique_ptr<Sink> MakeFileSink(std::unique_ptr<class RotatingFile> file, bool text);
std::unique_ptr<Sink> MakeOutputSink(std::shared_ptr<Output> output);

}  // namespace velmo::logging
