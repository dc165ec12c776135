#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmo::mcp {
namespace {

// Longest line taken as one message; a longer one is skipped up to its end and answered with
// an error, so a runaway client costs bounded memory.
constexpr size_t kMaxLineBytes = 4 << 20;

// Replies go out whole and in one piece each, whichever thread made them.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}

  bool Write(std::string line) {
    line += '\n';
    std::lock_guard lock(mu_);
    if (failed_) return false;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      if (n <= 0) {
        failed_ = true;
        error_ = std::strerror(errno);
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }

  std::optional<std::string> error() {
    std::lock_guard lock(mu_);
    if (!failed_) return std::nullopt;
    return error_;
  }

 private:
  const int fd_;
  std::mutex mu_;  // guards the descriptor's output order, failed_, error_
  bool failed_ = false;
  std::string error_;
};

// Runs each call on a thread of its own, reusing the threads of finished calls: starting a
// thread per call cost more than a short call itself. Up to kKeepIdle threads wait for the next
// call. At most limits.max_calls run at once; later calls wait in arrival order and a finishing
// call's thread takes the first of them.
class CallPool {
 public:
  static constexpr int kKeepIdle = 32;

  CallPool(StdioLimits limits, base::Context::Ptr ctx)
      : limits_(limits), ctx_(std::move(ctx)) {}
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;
  ~CallPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [&] { return threads_ == 0; });
  }

  // Blocks while the waiting queue is full; a call handed over while the session's scope is
  // ending is dropped (it would only be cancelled).
  void Run(std::string id, std::function<void()> job) {
    std::unique_lock lock(mu_);
    while (waiting_.size() >= limits_.max_waiting && !ctx_->Done()) {
      room_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (ctx_->Done() && waiting_.size() >= limits_.max_waiting) return;
    if (running_ >= limits_.max_calls) {
      waiting_.push_back({std::move(id), std::move(job)});
      return;
    }
    ++running_;
    if (idle_ > 0) {
      --idle_;  // claimed: the waking thread takes this job
      handoff_.push_back(std::move(job));
      work_cv_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this, job = std::move(job)]() mutable { Work(std::move(job)); }).detach();
  }

  // Removes the waiting call with this request id (JSON text); false when none waits.
  bool DropWaiting(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.id == id; });
    if (it == waiting_.end()) return false;
    waiting_.erase(it);
    room_cv_.notify_one();
    if (running_ == 0 && waiting_.empty()) done_cv_.notify_all();
    return true;
  }

  // Waits until every call handed to Run has returned or been dropped.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return running_ == 0 && waiting_.empty(); });
  }

 private:
  struct Waiting {
    std::string id;
    std::function<void()> job;
  };

  void Work(std::function<void()> job) {
    while (true) {
      job();
      job = nullptr;  // the call's captures go before the thread waits
      std::unique_lock lock(mu_);
      if (!waiting_.empty()) {  // this thread's slot passes to the first waiting call
        job = std::move(waiting_.front().job);
        waiting_.pop_front();
        room_cv_.notify_one();
        continue;
      }
      if (--running_ == 0) done_cv_.notify_all();
      if (stopping_ || idle_ >= kKeepIdle) break;
      ++idle_;
      work_cv_.wait(lock, [&] { return !handoff_.empty() || stopping_; });
      if (handoff_.empty()) {
        --idle_;
        break;
      }
      job = std::move(handoff_.front());
      handoff_.pop_front();
    }
    std::lock_guard lock(mu_);
    if (--threads_ == 0) done_cv_.notify_all();
  }

  const StdioLimits limits_;
  const base::Context::Ptr ctx_;
  std::mutex mu_;  // guards everything below
  std::condition_variable work_cv_;  // idle threads wait here for a handed-off job
  std::condition_variable done_cv_;  // WaitIdle and the destructor
  std::condition_variable room_cv_;  // Run waits here for room in the waiting queue
  std::deque<std::function<void()>> handoff_;
  std::deque<Waiting> waiting_;
  int idle_ = 0;     // waiting threads not yet claimed by a job
  int threads_ = 0;  // threads alive
  int running_ = 0;  // calls on a thread, at most limits_.max_calls
  bool stopping_ = false;
};

// Methods whose handlers may take long; everything else is answered on the reading thread,
// which keeps initialize and list replies in order.
bool RunsAlone(const Message& message) {
  return message.kind == Message::Kind::Request &&
         (message.method == "tools/call" || message.method == "resources/read");
}

// A cancelled call that still waits for a thread never runs: like a cancelled call in
// progress, it gets no reply.
void DropCancelled(CallPool& calls, const nlohmann::json& params) {
  if (!params.is_object()) return;
  auto id = params.find("requestId");
  if (id != params.end() && (id->is_string() || id->is_number())) calls.DropWaiting(id->dump());
}

}  // namespace

base::Status RunStdio(Server& server, const base::Context::Ptr& ctx, int in_fd, int out_fd,
                      StdioLimits limits) {
  // A client that goes away must end the session, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(std::string("stdio: cannot make wake-up pipe: ") + std::strerror(errno));
  }
  uint64_t hook = ctx->OnDone([fd = wake[1]] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });

  auto session = server.NewSession(ctx);
  Writer writer(out_fd);
  CallPool calls(limits, ctx);
  std::string read_error;

  auto handle_line = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.empty()) return;
    auto message = ParseMessage(line);
    if (!message) {
      writer.Write(message.error().Reply());
      return;
    }
    if (!RunsAlone(*message)) {
      if (message->method == "notifications/cancelled") DropCancelled(calls, message->params);
      if (auto reply = session->Handle(*message)) writer.Write(std::move(*reply));
      return;
    }
    std::string id = message->id;
    calls.Run(std::move(id), [&writer, session, m = std::move(*message)] {
      if (auto reply = session->Handle(m)) writer.Write(std::move(*reply));
    });
  };

  std::string buffer;
  bool skipping = false;  // inside a line that was too long
  char chunk[64 * 1024];
  while (!ctx->Done() && !writer.error()) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, 1000);  // the timeout also notices a passed deadline
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    std::string_view data(chunk, static_cast<size_t>(n));
    while (!data.empty()) {
      size_t newline = data.find('\n');
      std::string_view piece = data.substr(0, newline);
      if (skipping) {
        if (newline != std::string_view::npos) skipping = false;
      } else if (buffer.size() + piece.size() > kMaxLineBytes) {
        buffer.clear();
        buffer.shrink_to_fit();
        skipping = newline == std::string_view::npos;
        writer.Write(ErrorReply("null", kInvalidRequest, "Invalid Request: message too large"));
      } else if (newline == std::string_view::npos) {
        buffer.append(piece);
      } else if (buffer.empty()) {
        handle_line(piece);  // the common case: a whole line within one read, no copy
      } else {
        buffer.append(piece);
        handle_line(buffer);
        buffer.clear();
      }
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
    }
  }
  if (!buffer.empty() && !skipping && read_error.empty() && !ctx->Done()) handle_line(buffer);

  // End of input: the calls already made still answer. A cancelled scope cancels them first.
  if (ctx->Done()) session->Close();
  calls.WaitIdle();
  session->Close();
  ctx->RemoveOnDone(hook);
  ::close(wake[0]);
  ::close(wake[1]);

  if (!read_error.empty()) return base::Fail("stdio: read failed: " + read_error);
  if (auto error = writer.error()) return base::Fail("stdio: write failed: " + *error);
  return {};
}

}  // namespace velmo::mcp
