/*
 * Turns a finished record into one JSON line and passes both through a chain of sinks under one
 * lock. Sinks that write text format the record anew, while the others send the shared JSON line
 * on unchanged. The first sink to fail ends the chain for that record, and the next record starts
 * at the first sink again.
 */
#include "logging/core.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logging/record.h"
#include "logging/rotating_file.h"

namespace velmo::logging {

namespace {

// write may take only part of the text: if 60 of 100 bytes go out, the loop sends the other 40. A
// signal that interrupts it before anything was written just repeats the call.
base::Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("write: {}", std::strerror(errno)));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class TextSink : public Sink {
 public:
  TextSink(int fd, bool colour) : fd_(fd), colour_(colour) {}
  base::Status Write(const nlohmann::ordered_json& record, std::string_view) override {
    return WriteAll(fd_, TextLine(record, colour_));
  }

 private:
  int fd_;
  bool colour_;
};

class FileSink : public Sink {
 public:
  FileSink(std::unique_ptr<RotatingFile> file, bool text) : file_(std::move(file)), text_(text) {}
  base::Status Write(const nlohmann::ordered_json& record, std::string_view json_line) override {
    // Text in a file is never coloured, whatever the console does.
    if (text_) return file_->Write(TextLine(record, false));
    return file_->Write(json_line);
  }

 private:
  std::unique_ptr<RotatingFile> file_;
  bool text_;
};

class OutputSink : public Sink {
 public:
  explicit OutputSink(std::shared_ptr<Output> output) : output_(std::move(output)) {}
  base::Status Write(const nlohmann::ordered_json&, std::string_view json_line) override {
    return output_->Write(json_line);
  }

 private:
  std::shared_ptr<Output> output_;
};

}  // namespace

void Core::Write(const nlohmann::ordered_json& record) {
  // Invalid UTF-8 in a field must not throw out of the logger; it is replaced instead.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  // Taken only after the line is built, so tasks wait for each other's output but not for each
  // other's serialising.
  std::lock_guard lock(mu_);
  for (auto& sink : sinks_) {
    if (auto status = sink->Write(record, line); !status) {
      // Goes straight to the descriptor, not through a logger, which would need mu_ again while it
      // is held here. Its own result is dropped, as there is nowhere left to report to.
      std::string report =
          fmt::format("logging: could not write record: {}\n", status.error().what());
      (void)WriteAll(STDERR_FILENO, report);
      return;
    }
  }
}

std::unique_ptr<Sink> MakeTextSink(int fd, bool colour) {
  return std::make_unique<TextSink>(fd, colour);
}
std::unique_ptr<Sink> MakeFileSink(std::unique_ptr<RotatingFile> file, bool text) {
  return std::make_unique<FileSink>(std::move(file), text);
}
std::unique_ptr<Sink> MakeOutputSink(std::shared_ptr<Output> output) {
  return std::make_unique<OutputSink>(std::move(output));
}

}  // namespace velmo::logging
