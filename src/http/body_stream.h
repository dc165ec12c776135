// The unread body of a request to a streamed path (ServerOptions::streamed_paths): the server
// hands the request to its handler before reading any of the body, and the handler reads it
// once, in pieces, on the thread its handler runs on, under the path's own limit. A body announced
// above the limit never reaches the handler (the server answers 413 at once); one that passes
// the limit while it is read stops there, TooLarge() tells, and the server then answers 413
// whatever the handler wrote. A body the handler leaves unread closes the connection after the
// reply, so its bytes are never taken for a next request. The server reads every other body
// through one too, under the general limit, before the handler runs.
//
// Read and ReadMultipart hold the handler's thread while the client is slow to send; an upload
// handler uses ReadMultipartThen instead, which holds no thread while bytes are awaited.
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
  // Gives the raw body to the receiver piece by piece; false when it broke off or the receiver
  // said stop.
  using Reader = std::function<bool(const ContentReceiver& receiver)>;

  BodyStream(Reader reader, size_t limit, std::string content_type = "");
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The raw body, piece by piece. False when the body is too large, the client went away or
  // sent a broken body, the receiver returned false, or the body was read before.
  bool Read(const ContentReceiver& receiver);
  // A multipart/form-data body: `header` for each part, then `receiver` with its content piece
  // by piece. The limit counts the part contents here (the announced length, checked before,
  // counts every byte).
  // False as well when the body is not multipart or ends before its closing boundary.
  bool ReadMultipart(const MultipartContentHeader& header, const ContentReceiver& receiver);

  // ReadMultipart without holding the caller's thread while the client is slow: it returns at
  // once, and the handler returns after it without answering. The server then reads the body as
  // it arrives and calls `header` and `receiver` with each piece on one of its workers; at the
  // end it calls `then` there, with true when the whole body was read and false when it broke
  // off, was malformed, passed the limit or ran out of time, and the response to fill. The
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

  Reader reader_;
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
