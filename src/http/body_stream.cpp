#include "http/body_stream.h"

namespace velmo::http {

namespace {

// The handler runs on the thread the server called it on, so the request it serves is found
// there without touching the library's request record.
thread_local const Request* t_req = nullptr;
thread_local BodyStream* t_stream = nullptr;

}  // namespace

BodyStream::BodyStream(const httplib::ContentReader& reader, size_t limit)
    : reader_(reader), limit_(limit) {}

bool BodyStream::Begin() {
  if (started_ || too_large_) return false;
  started_ = true;
  return true;
}

httplib::ContentReceiver BodyStream::Counting(const httplib::ContentReceiver& receiver) {
  return [this, &receiver](const char* data, size_t length) {
    if (length > limit_ - seen_) {
      too_large_ = true;
      return false;
    }
    seen_ += length;
    return receiver(data, length);
  };
}

bool BodyStream::Read(const httplib::ContentReceiver& receiver) {
  if (!Begin()) return false;
  complete_ = reader_(Counting(receiver)) && !too_large_;
  return complete_;
}

bool BodyStream::ReadMultipart(const httplib::MultipartContentHeader& header,
                               const httplib::ContentReceiver& receiver) {
  if (!Begin()) return false;
  complete_ = reader_(header, Counting(receiver)) && !too_large_;
  return complete_;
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
