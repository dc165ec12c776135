/*
 * Sends one reply at a time over a connection's socket. Begin resets the state for a request and
 * must come first, since Break and SizedHead use the request it stores. Flush may then send the
 * head early, which commits the reply to chunks, and Write completes it from whichever body source
 * the response holds. All but a file's content goes through Send, which tries the socket directly
 * and waits on the strand only when it is full. Once broken_ is set, Send refuses further bytes.
 */
#include "http/reply_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <future>
#include <vector>

#include "http/wire.h"

namespace velmo::http::detail {

void ReplyWriter::Begin(const Request& req, bool http10) {
  req_ = &req;
  head_only_ = req.method == "HEAD";
  http10_ = http10;
  flushed_ = false;
  broken_ = false;
  keep_alive_ = true;
}

// HTTP/1.1 connections persist by default, so only HTTP/1.0 needs to be told "keep-alive".
std::string_view ReplyWriter::ConnectionHeader() const {
  if (!keep_alive_) return "close";
  return http10_ ? "keep-alive" : "";
}

void ReplyWriter::Break() {
  broken_ = true;
  req_->ctx->Cancel();
}

bool ReplyWriter::Flush(Response& res) {
  if (broken_) return false;
  if (!flushed_) {
    if (res.status == -1) res.status = 200;
    flushed_ = true;
    if (beast::iequals(res.get_header_value("Connection"), "close")) keep_alive_ = false;
    std::string head = Head(res.status, res.headers, std::nullopt, !head_only_, ConnectionHeader());
    if (head_only_) return Send(head, {});
    // An empty body gets no chunk, because a chunk of size zero would end the reply. Otherwise the
    // chunk's size line travels with the head in one send.
    std::string chunk = res.body.empty() ? "" : ChunkHeader(res.body.size());
    bool ok = Send(head + chunk, res.body) && (res.body.empty() || Send("\r\n", {}));
    // Cleared so that the next Flush or the final Write sends only what the handler adds from here
    // on.
    res.body.clear();
    return ok;
  }
  if (head_only_ || res.body.empty()) return !broken_;
  bool ok = Send(ChunkHeader(res.body.size()), res.body) && Send("\r\n", {});
  res.body.clear();
  return ok;
}

void ReplyWriter::Write(Response& res) {
  if (res.status == -1) res.status = 200;
  if (stopping_ || beast::iequals(res.get_header_value("Connection"), "close")) {
    keep_alive_ = false;
  }
  bool ok = true;
  if (flushed_) {
    // Flush sends what is left in the body, then the zero-size chunk tells the client the reply is
    // complete.
    ok = Flush(res) && (head_only_ || Send("0\r\n\r\n", {}));
  } else if (res.content_provider_) {
    ok = Send(Head(res.status, res.headers, res.content_length_, false, ConnectionHeader()), {});
    size_t offset = 0;
    DataSink sink = Sink(&offset, false);
    // The sink's write advances `offset`, so the provider is called again until the promised
    // length has gone out.
    while (ok && !head_only_ && offset < res.content_length_) {
      ok = res.content_provider_(offset, res.content_length_ - offset, sink) && !broken_;
    }
  } else if (res.chunked_provider_) {
    ok = Send(Head(res.status, res.headers, std::nullopt, !head_only_, ConnectionHeader()), {});
    size_t offset = 0;
    bool done = false;
    DataSink sink = Sink(&offset, true);
    sink.done = [this, &done] {
      // `done` lets the end marker out only once, even if the provider calls this again.
      if (!done) Send("0\r\n\r\n", {});
      done = true;
    };
    while (ok && !head_only_ && !done) {
      ok = res.chunked_provider_(offset, sink) && !broken_;
    }
  } else if (res.file_) {
    ok = StartFile(res);
  } else {
    const auto [head, from, length] = SizedHead(res, res.body.size());
    ok = Send(head, std::string_view(res.body).substr(from, length));
  }
  // A provider may give up while the socket still works. The body is then shorter than the head
  // promised, so nothing more may follow it on this connection.
  if (!ok) broken_ = true;
  if (res.releaser_) res.releaser_(ok);
}

// A reply whose body of `size` bytes is known in full: a ranged GET's cut applied to it (see
// ApplyRange), its head, and the part of the body to send, none for HEAD or a bodyless status.
ReplyWriter::Sized ReplyWriter::SizedHead(Response& res, size_t size) {
  auto [from, length] = ApplyRange(*req_, res, size);
  const bool bodyless = BodylessStatus(res.status);
  std::string head =
      Head(res.status, res.headers, bodyless ? std::nullopt : std::optional<size_t>(length), false,
           ConnectionHeader());
  // Zeroed only after the head is built, so a HEAD reply still states the length a GET would have.
  if (head_only_ || bodyless) length = 0;
  return {std::move(head), from, length};
}

bool ReplyWriter::StartFile(Response& res) {
  const auto [head, from, length] = SizedHead(res, res.file_->size());
  if (length == 0) return Send(head, {});
  // Held back a moment, so that a small file leaves with its head in one packet.
  if (!Send(head, {}, MSG_MORE)) return false;
  return file_.Start(res.file_, from, length);
}

DataSink ReplyWriter::Sink(size_t* offset, bool chunked) {
  DataSink sink;
  sink.write = [this, offset, chunked](const char* data, size_t n) {
    if (broken_) return false;
    if (n == 0) return true;
    *offset += n;
    if (!chunked) return Send({data, n}, {});
    return Send(ChunkHeader(n), {data, n}) && Send("\r\n", {});
  };
  sink.done = [] {};
  sink.is_writable = [this] { return !broken_; };
  return sink;
}

// Pieces `a` and `b` go out in order with as few calls as the socket allows. Must not run on the
// strand: the slow path blocks until a handler posted there has finished.
bool ReplyWriter::Send(std::string_view a, std::string_view b, int more) {
  if (broken_) return false;
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = 0;
  const int fd = socket_.fd();
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = 2 - first;
    // MSG_DONTWAIT turns a full socket into EAGAIN instead of blocking, and MSG_NOSIGNAL turns a
    // closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | more);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Break();
      return false;
    }
    size_t left = static_cast<size_t>(n);
    // A send may stop anywhere. With pieces of 100 and 50 bytes and n = 120, the first is used up,
    // `left` becomes 20, and the second resumes at byte 20 with 30 to go.
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  if (first >= 2) return true;
  // The socket is full: the rest goes out when the client takes it.
  std::vector<asio::const_buffer> rest;
  for (int i = first; i < 2; ++i) rest.emplace_back(iov[i].iov_base, iov[i].iov_len);
  socket_.AttachLocked();
  std::promise<beast::error_code> done;
  auto written = done.get_future();
  // The handlers hold references to `rest` and `done` on this stack, and the buffers point into
  // the caller's bytes. Waiting on the future below keeps them all alive until the write ends.
  asio::post(socket_.executor(), [this, &rest, &done] {
    socket_.stream().expires_after(options_.write_timeout);
    asio::async_write(socket_.stream(), rest, [this, &done](beast::error_code ec, size_t) {
      // Lifts the deadline, which would otherwise still stand for the stream's next operation.
      socket_.stream().expires_never();
      done.set_value(ec);
    });
  });
  if (written.get()) {
    Break();
    return false;
  }
  return true;
}

}  // namespace velmo::http::detail
