#include "http/file_sender.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace velmo::http::detail {

namespace {
// Bytes per sendfile call, and per turn of the strand (its I/O thread serves other sockets
// between turns).
constexpr size_t kPieceBytes = 1 << 20;
constexpr size_t kTurnBytes = 256 * 1024;
}  // namespace

bool FileSender::Start(std::shared_ptr<const FileBody> file, size_t from, size_t length) {
  file_ = std::move(file);
  at_ = static_cast<off_t>(from);
  left_ = length;
  if (SendNow(std::numeric_limits<size_t>::max()) == Step::kFailed) {
    Reset();
    return false;
  }
  if (left_ == 0) Reset();
  return true;
}

// Sends file bytes while the socket takes them, at most `most` of them. kWait: the socket is
// full, or `most` went out.
FileSender::Step FileSender::SendNow(size_t most) {
  while (left_ > 0) {
    if (most == 0) return Step::kWait;
    const size_t piece = std::min({left_, most, kPieceBytes});
    const ssize_t n = ::sendfile(socket_.fd(), file_->fd(), &at_, piece);
    if (n > 0) {
      left_ -= static_cast<size_t>(n);
      most -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWait;
    // An error, or the file ended short of the length its head announced.
    return Step::kFailed;
  }
  return Step::kSent;
}

void FileSender::Reset() {
  left_ = 0;
  file_.reset();
}

void FileSender::SendRest(std::shared_ptr<void> hold, std::function<void(bool sent)> done) {
  waiting_ = true;
  const Step step = stopping_ ? Step::kFailed : SendNow(kTurnBytes);
  if (step != Step::kWait) {
    waiting_ = false;
    Reset();
    return done(step == Step::kSent);
  }
  ArmTimer(socket_.QueuedBytes(), hold);
  socket_.socket().async_wait(tcp::socket::wait_write,
                              [this, hold, done = std::move(done)](beast::error_code ec) mutable {
                                ++ticket_;
                                timer_.cancel();
                                if (!ec) return SendRest(std::move(hold), std::move(done));
                                waiting_ = false;
                                Reset();
                                done(false);
                              });
}

// The socket wakes its writer once half its queue has gone, which a slow reader may take longer
// than the write time-out to free while it keeps reading: its send queue shrinking tells that it
// does.
void FileSender::ArmTimer(int queued, std::shared_ptr<void> hold) {
  const uint64_t ticket = ++ticket_;
  timer_.expires_after(write_timeout_);
  timer_.async_wait([this, hold, ticket, queued](beast::error_code ec) {
    if (ec || ticket != ticket_) return;  // the socket had room first
    const int now = socket_.QueuedBytes();
    if (queued >= 0 && now >= 0 && now < queued) return ArmTimer(now, hold);
    socket_.Close();  // the wait for room then ends with an error
  });
}

}  // namespace velmo::http::detail
