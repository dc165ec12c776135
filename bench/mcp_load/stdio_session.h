// One MCP session over a spawned server's standard input/output (one JSON message per
// line). Many workers share it: each owns a reply slot, chosen by its request ids
// (id % kSlots), so up to kSlots requests can be in flight at once on the one session.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "load_runner.h"
#include "process.h"

namespace bench {

class StdioSession {
 public:
  static constexpr std::int64_t kSlots = 64;

  // Starts the server; its standard error goes to stderr_path (appended) when not empty.
  static std::expected<std::unique_ptr<StdioSession>, std::string> Start(
      const std::vector<std::string>& argv, const std::string& stderr_path);
  ~StdioSession();

  // initialize (id 0) and the initialized notification.
  std::expected<void, std::string> Open();
  // Sends one message and waits for the reply with `id`; the reply is left in Reply(id).
  bool Call(const std::string& message, std::int64_t id, std::string* why);
  const nlohmann::json& Reply(std::int64_t id) const { return slots_[id % kSlots].message; }
  // Ends the session by closing the server's standard input; returns its wait status.
  int Stop();

  pid_t pid() const { return child_.pid; }

 private:
  explicit StdioSession(Child child);
  bool Send(const std::string& message, std::string* why);
  void ReadReplies();

  static constexpr std::int64_t kClosed = -2;
  // A mutex and condition variable per slot: the reader wakes exactly the one worker whose
  // reply arrived (a shared wait table would wake unrelated workers and skew the figures).
  struct Slot {
    std::mutex mu;
    std::condition_variable arrived;
    std::int64_t received = -1;  // id of the reply in `message`, or kClosed; guarded by mu
    nlohmann::json message;      // guarded by mu until `received` names the waiter's id
  };

  Child child_;
  std::mutex write_mutex_;  // one writer at a time on the server's standard input
  std::vector<Slot> slots_;
  std::jthread reader_;
};

class StdioToolWorker : public LoadWorker {
 public:
  StdioToolWorker(StdioSession& session, std::int64_t slot, std::string tool);
  bool RoundTrip(std::string* why) override;
  bool Verify(std::string* why) override;

 private:
  StdioSession& session_;
  std::int64_t slot_;
  std::string tool_;
  std::int64_t sequence_ = 1;
};

}  // namespace bench
