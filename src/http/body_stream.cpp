#include "http/body_stream.h"

#include "http/multipart.h"

namespace velmo::http {

namespace {

// The handler runs on the thread the server called it on, so the request it serves is found
// there without a field on every request.
thread_local const Request* t_req = nullptr;
thread_local BodyStream* t_stream = nullptr;

}  // namespace

BodyStream::BodyStream(Reader reader, size_t limit, std::string content_type)
    : reader_(std::move(reader)), content_type_(std::move(content_type)), limit_(limit) {}

bool BodyStream::Begin() {
  if (started_ || too_large_) return false;
  started_ = true;
  return true;
}

ContentReceiver BodyStream::Counting(const ContentReceiver& receiver) {
  return [this, &receiver](const char* data, size_t length) {
    if (length > limit_ - seen_) {
      too_large_ = true;
      return false;
    }
    seen_ += length;
    return receiver(data, length);
  };
}

bool BodyStream::Read(const ContentReceiver& receiver) {
  if (!Begin()) return false;
  complete_ = reader_(Counting(receiver)) && !too_large_;
  return complete_;
}

bool BodyStream::ReadMultipart(const MultipartContentHeader& header,
                               const ContentReceiver& receiver) {
  if (!Begin()) return false;
  const std::string boundary = MultipartBoundary(content_type_);
  if (boundary.empty()) return false;
  MultipartParser parser(boundary, header, Counting(receiver));
  const bool read =
      reader_([&parser](const char* data, size_t length) { return parser.Feed(data, length); });
  complete_ = read && !too_large_;
  return complete_ && parser.Finished();
}

BodyStream* StreamedBody(const Request& req) { return t_req == &req ? t_stream : nullptr; }

namespace detail {

StreamedBodyScope::StreamedBodyScope(const Request& req, BodyStream& stream)
    : previous_req_(t_req), previous_stream_(t_stream) {
  t_req = &req;
  t_stream = &stream;
}

StreamedBodyScope::~StreamedBodyScope() {
  t_req = previous_req_;
  t_stream = previous_stream_;
}

}  // namespace detail

}  // namespace velmo::http
