#include "http/body_stream.h"

#include "http/multipart.h"

namespace velmo::http {

namespace {

// The handler runs on the thread the server called it on, so the request it serves is found
// there without a field on every request.
thread_local const Request* t_req = nullptr;
thread_local BodyStream* t_stream = nullptr;

}  // namespace

struct BodyStream::Later {
  ContentReceiver receiver;  // counting, for the parser
  std::optional<MultipartParser> parser;
  Then then;
  bool failed = false;  // malformed, or a callback said stop
};

BodyStream::BodyStream(size_t limit, std::string content_type)
    : content_type_(std::move(content_type)), limit_(limit) {}

BodyStream::~BodyStream() = default;

bool BodyStream::Begin() {
  if (started_ || too_large_) return false;
  started_ = true;
  return true;
}

ContentReceiver BodyStream::Counting(ContentReceiver receiver) {
  return [this, receiver = std::move(receiver)](const char* data, size_t length) {
    if (length > limit_ - seen_) {
      too_large_ = true;
      return false;
    }
    seen_ += length;
    return receiver(data, length);
  };
}

void BodyStream::ReadMultipartThen(MultipartContentHeader header, ContentReceiver receiver,
                                   Then then) {
  later_ = std::make_unique<Later>();
  later_->then = std::move(then);
  const std::string boundary = MultipartBoundary(content_type_);
  if (!Begin() || boundary.empty()) {
    later_->failed = true;
    return;
  }
  later_->parser.emplace(boundary, std::move(header), Counting(std::move(receiver)));
}

bool BodyStream::Feed(const char* data, size_t length) {
  if (later_->failed || too_large_) return false;
  if (!later_->parser->Feed(data, length)) later_->failed = true;
  return !later_->failed && !too_large_;
}

void BodyStream::Conclude(bool read, Response& res) {
  // Taken out, so that what the callbacks hold goes as soon as the handler has answered.
  const auto later = std::move(later_);
  complete_ = read && !too_large_ && !later->failed;
  const bool whole = complete_ && later->parser && later->parser->Finished();
  if (later->then) later->then(whole, res);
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
