// An incremental multipart/form-data parser: fed the body in pieces of any size, it calls
// `header` at the start of each part and `content` with the part's bytes as they arrive, holding
// no more than a boundary's length of content and one part's headers at a time.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace velmo::http {

// The boundary named by a multipart Content-Type, or "" when it names none.
std::string MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartContentHeader header, ContentReceiver content);

  // False on a malformed body or when a callback said stop; the parser is then done with.
  bool Feed(const char* data, size_t length);
  // True once the closing boundary has been read.
  [[nodiscard]] bool Finished() const { return state_ == State::kDone; }

  // Longest header block of one part.
  static constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kContent, kDone, kFailed };

  bool Step();
  bool ParseHeaders(std::string_view block);

  const std::string dash_boundary_;  // "--" boundary
  const std::string delimiter_;      // CRLF "--" boundary
  MultipartContentHeader header_;
  ContentReceiver content_;
  State state_ = State::kPreamble;
  std::string buf_;
};

}  // namespace velmo::http
