// The unread body of an upload (a request to one of ServerOptions::streamed_paths): the server
// hands the request to its handler before reading any of the body, and the handler asks for it
// once with ReadMultipartThen, which holds no thread while the client is slow to send; the
// server then reads it in pieces under the path's own limit. A body announced above the limit
// never reaches the handler (the server answers 413 at once); one that passes the limit while it
// is read stops there, TooLarge() tells, and the server then answers 413 whatever the handler
// wrote. A body the handler leaves unread closes the connection after the reply, so its bytes
// are never taken for a next request. Every other body is read whole before its handler runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/handler.h"

namespace velmo::http {

class BodyStream {
 public:
  BodyStream(size_t limit, std::string content_type);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // A multipart/form-data body, without holding the caller's thread while the client is slow:
  // it returns at once, and the handler returns after it without answering. The server then reads
  // the body as it arrives and calls `header` and `receiver` with each piece on one of its workers;
  // at the end it calls `then` there, with true when the whole body was read and false when it
  // broke off, was malformed, passed the limit or ran out of time, and the response to fill. The
  // callbacks run one at a time, in order; they own what they capture until `then` has run.
  using Then = std::function<void(bool read, Response& res)>;
  void ReadMultipartThen(MultipartContentHeader header, ContentReceiver receiver, Then then);

  [[nodiscard]] bool TooLarge() const { return too_large_; }
  // True once the whole body has been read.
  [[nodiscard]] bool Complete() const { return complete_; }
  [[nodiscard]] size_t limit() const { return limit_; }

  // For the server, after the handler returned: whether it asked for ReadMultipartThen (and the
  // body has not been concluded yet).
  [[nodiscard]] bool Deferred() const { return later_ != nullptr; }
  // Gives the next piece of a deferred body; false when reading it should stop.
  bool Feed(const char* data, size_t length);
  // Ends a deferred body: `read` tells whether the server read it whole.
  void Conclude(bool read, Response& res);

 private:
  struct Later;

  bool Begin();
  ContentReceiver Counting(ContentReceiver receiver);

  const std::string content_type_;
  const size_t limit_;
  size_t seen_ = 0;
  bool started_ = false;
  bool too_large_ = false;
  bool complete_ = false;
  std::unique_ptr<Later> later_;
};

// The body stream of `req` while its streamed-path handler runs; nullptr for every other
// request (its body, if any, is already in req.body).
BodyStream* StreamedBody(const Request& req);

namespace detail {
// Makes `stream` the body of `req` for the calls StreamedBody makes on this thread, until the
// scope ends. Used by the server around the handler call.
class StreamedBodyScope {
 public:
  StreamedBodyScope(const Request& req, BodyStream& stream);
  ~StreamedBodyScope();
  StreamedBodyScope(const StreamedBodyScope&) = delete;
  StreamedBodyScope& operator=(const StreamedBodyScope&) = delete;

 private:
  const Request* previous_req_;
  BodyStream* previous_stream_;
};
}  // namespace detail

}  // namespace velmo::http
