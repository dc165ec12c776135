/*
 * Carries many concurrent requests over one child's standard input and output. Callers write their
 * line under write_mutex_ and sleep on the slot picked by their id; a single reader thread parses
 * the output, stores each reply in its slot and wakes the waiter. Open has to succeed before
 * workers make tool calls, and workers sharing a session need distinct slots.
 */
#include "stdio_session.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcp_messages.h"

namespace bench {

std::expected<std::unique_ptr<StdioSession>, std::string> StdioSession::Start(
    const std::vector<std::string>& argv, const std::string& stderr_path) {
  auto child = Spawn(argv, /*piped_stdio=*/true, stderr_path);
  if (!child) return std::unexpected(child.error());
  std::unique_ptr<StdioSession> session(new StdioSession(*child));
  // The reader starts once the session has its final heap address, and Stop joins it before the
  // members are destroyed.
  session->reader_ = std::jthread([raw = session.get()] { raw->ReadReplies(); });
  return session;
}

StdioSession::StdioSession(Child child) : child_(child), slots_(kSlots) {}

StdioSession::~StdioSession() { Stop(); }

int StdioSession::Stop() {
  // Makes a second Stop harmless, as when the destructor follows an explicit call.
  if (child_.pid <= 0) return 0;
  // Closing stdin ends the session; the reader then sees the end of the output.
  if (child_.stdin_fd >= 0) {
    std::lock_guard lock(write_mutex_);
    close(child_.stdin_fd);
    child_.stdin_fd = -1;
  }
  // bench::Stop closes stdout_fd if it is set, so the descriptor is taken out first. Closed before
  // the join, its number could be reused while the reader still reads from it.
  int out_fd = child_.stdout_fd;
  child_.stdout_fd = -1;  // the reader owns it until it ends
  int status = bench::Stop(child_, std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  if (out_fd >= 0) close(out_fd);
  return status;
}

bool StdioSession::Send(const std::string& message, std::string* why) {
  std::string line = message;
  line += '\n';
  // Held for the whole line, since a write may be short and another message could otherwise land
  // in the middle.
  std::lock_guard lock(write_mutex_);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    if (child_.stdin_fd < 0) {
      *why = "session closed";
      return false;
    }
    ssize_t n = write(child_.stdin_fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      *why = std::string("write to server: ") + std::strerror(errno);
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void StdioSession::ReadReplies() {
  const int fd = child_.stdout_fd;
  std::string pending;
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Handles the complete lines; an unfinished tail stays in `pending` for the next read.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto message = nlohmann::json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                           pending.begin() + static_cast<std::ptrdiff_t>(end),
                                           nullptr, /*allow_exceptions=*/false);
      if (!message.is_object() || message.contains("method")) continue;  // notifications, requests
      auto id = message.find("id");
      if (id == message.end() || !id->is_number_integer()) continue;
      std::int64_t value = id->get<std::int64_t>();
      // A negative id would give a negative index, and -2 would look like kClosed.
      if (value < 0) continue;
      Slot& slot = slots_[value % kSlots];
      {
        std::lock_guard lock(slot.mu);
        slot.message = std::move(message);
        slot.received = value;
      }
      slot.arrived.notify_one();
    }
    pending.erase(0, start);
  }
  // No more replies can come: current waiters wake, and later calls find their slot closed instead
  // of waiting forever.
  for (auto& slot : slots_) {
    {
      std::lock_guard lock(slot.mu);
      slot.received = kClosed;
    }
    slot.arrived.notify_one();
  }
}

// The predicate is tested before sleeping, so a reply that beats the wait is not lost. Ids must be
// fresh: `received` is not reset, and a repeated id would match the old reply at once.
bool StdioSession::Call(const std::string& message, std::int64_t id, std::string* why) {
  if (!Send(message, why)) return false;
  Slot& slot = slots_[id % kSlots];
  std::unique_lock lock(slot.mu);
  slot.arrived.wait(lock, [&] { return slot.received == id || slot.received == kClosed; });
  if (slot.received == kClosed) {
    *why = "server closed its output";
    return false;
  }
  return true;
}

// Id 0 uses slot 0; workers start at sequence 1, so their ids begin at 64 and cannot collide with
// it.
std::expected<void, std::string> StdioSession::Open() {
  std::string why;
  if (!Call(InitializeRequest(0), 0, &why)) return std::unexpected(why);
  if (!IsInitializeResult(Reply(0), &why)) return std::unexpected(why);
  if (!Send(InitializedNotification(), &why)) return std::unexpected(why);
  return {};
}

StdioToolWorker::StdioToolWorker(StdioSession& session, std::int64_t slot, std::string tool)
    : session_(session), slot_(slot), tool_(std::move(tool)) {}

// Slot 3 sends ids 67, 131, 195 and so on, all equal to 3 modulo 64. The sequence moves on only in
// Verify, so the two must alternate.
bool StdioToolWorker::RoundTrip(std::string* why) {
  std::int64_t id = sequence_ * StdioSession::kSlots + slot_;
  return session_.Call(ToolCallRequest(id, tool_), id, why);
}

bool StdioToolWorker::Verify(std::string* why) {
  std::int64_t id = sequence_++ * StdioSession::kSlots + slot_;
  // Read without the slot's lock: the reader writes here again only for another reply to this
  // slot, and this worker has none outstanding.
  const nlohmann::json& reply = session_.Reply(id);
  if (reply.value("id", std::int64_t{-1}) != id) {
    *why = "reply for another id";
    return false;
  }
  return IsSuccessfulToolResult(reply, why);
}

}  // namespace bench
