/*
 * Splits a multipart/form-data body into parts as it arrives and hands each part's headers and
 * bytes to two callbacks. Feed appends to buf_ and repeats Step until a step wants more input or
 * the machine has stopped; a step removes what it recognised from the front of buf_, so the next
 * state begins at the first unread byte. Parts cycle from boundary to headers to content and back
 * until a closing boundary. Failure is final: later calls to Feed return false without looking at
 * their input.
 */
#include "http/multipart.h"

#include <cctype>

namespace velmo::http {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `name=` among the ";"-separated parameters of a header value, unquoted.
std::string Parameter(std::string_view value, std::string_view name) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t semi = value.find(';', pos);
    // A quoted value may hold a ";".
    size_t quote = value.find('"', pos);
    std::string_view item;
    // With `form-data; name="a;b"; filename="c"`, the second item's first ";" lies inside the
    // quotes. Since the quote comes before it, the search restarts at the closing quote and the
    // item becomes `name="a;b"`.
    if (quote != std::string_view::npos && (semi == std::string_view::npos || quote < semi)) {
      size_t close = value.find('"', quote + 1);
      if (close == std::string_view::npos) close = value.size() - 1;
      semi = value.find(';', close);
    }
    item = Trim(
        value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    pos = semi == std::string_view::npos ? value.size() : semi + 1;
    const size_t eq = item.find('=');
    // Only the header's side is lowered, so callers must pass `name` in lower case. The first
    // match wins.
    if (eq == std::string_view::npos || Lower(Trim(item.substr(0, eq))) != name) continue;
    std::string_view v = Trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  // A missing parameter and an empty one look the same to the caller.
  return "";
}

}  // namespace

std::string MultipartBoundary(std::string_view content_type) {
  return Parameter(content_type, "boundary");
}

MultipartParser::MultipartParser(std::string boundary, MultipartContentHeader header,
                                 ContentReceiver content)
    : dash_boundary_("--" + boundary),
      delimiter_("\r\n--" + boundary),
      header_(std::move(header)),
      content_(std::move(content)) {
  // An empty boundary would leave a bare "--" as the marker, which ordinary content can contain.
  if (boundary.empty()) state_ = State::kFailed;
}

bool MultipartParser::Feed(const char* data, size_t length) {
  if (state_ == State::kFailed) return false;
  if (state_ == State::kDone) return true;  // the epilogue is ignored
  buf_.append(data, length);
  while (Step()) {
  }
  return state_ != State::kFailed;
}

// One step of the machine; false when it needs more bytes, is done or failed.
bool MultipartParser::Step() {
  switch (state_) {
    case State::kPreamble: {
      // The first boundary may open the body with no line break before it, so the search here
      // leaves out the CRLF that delimiter_ demands.
      const size_t at = buf_.find(dash_boundary_);
      if (at == std::string::npos) {
        // Keep what may be the start of the boundary.
        if (buf_.size() >= dash_boundary_.size())
          buf_.erase(0, buf_.size() - dash_boundary_.size() + 1);
        return false;
      }
      buf_.erase(0, at + dash_boundary_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kAfterBoundary: {
      // Transport padding may follow a boundary.
      size_t skip = 0;
      while (skip < buf_.size() && (buf_[skip] == ' ' || buf_[skip] == '\t')) ++skip;
      // Two bytes decide between a closing "--" and the CRLF before a part's headers, and they may
      // arrive in different pieces.
      if (buf_.size() < skip + 2) return false;
      if (buf_.compare(skip, 2, "--") == 0) {
        state_ = State::kDone;
        buf_.clear();
        return false;
      }
      if (buf_.compare(skip, 2, "\r\n") != 0) {
        state_ = State::kFailed;
        return false;
      }
      buf_.erase(0, skip + 2);
      state_ = State::kHeaders;
      return true;
    }
    case State::kHeaders: {
      const size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        // Checked without the blank line too, or a header block that never ends would grow buf_
        // without limit.
        if (buf_.size() > kMaxPartHeaderBytes) state_ = State::kFailed;
        return false;
      }
      // `end + 2` keeps the last header line's own CRLF in the block.
      if (end > kMaxPartHeaderBytes || !ParseHeaders(std::string_view(buf_).substr(0, end + 2))) {
        state_ = State::kFailed;
        return false;
      }
      buf_.erase(0, end + 4);
      state_ = State::kContent;
      return true;
    }
    case State::kContent: {
      const size_t at = buf_.find(delimiter_);
      if (at == std::string::npos) {
        // Everything but what may be the start of the delimiter is content.
        if (buf_.size() >= delimiter_.size()) {
          // With boundary "AB" the delimiter is 6 bytes; of 20 buffered bytes, 15 go out and 5
          // stay, as those could be a delimiter lacking its last byte.
          const size_t safe = buf_.size() - delimiter_.size() + 1;
          if (!content_(buf_.data(), safe)) {
            state_ = State::kFailed;
            return false;
          }
          buf_.erase(0, safe);
        }
        return false;
      }
      // An empty part has its delimiter at 0 and gets the header callback but no content callback.
      if (at > 0 && !content_(buf_.data(), at)) {
        state_ = State::kFailed;
        return false;
      }
      buf_.erase(0, at + delimiter_.size());
      state_ = State::kAfterBoundary;
      return true;
    }
    case State::kDone:
    case State::kFailed:
      return false;
  }
  return false;
}

// Collects the fields first and calls header_ once at the end, so the order of the header lines
// does not matter. Lines without a colon are skipped; a part without a form-data disposition fails
// the body.
bool MultipartParser::ParseHeaders(std::string_view block) {
  MultipartFormData part;
  bool disposition = false;
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (Lower(value.substr(0, value.find(';'))) != "form-data") return false;
      disposition = true;
      part.name = Parameter(value, "name");
      part.filename = Parameter(value, "filename");
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) return false;
  return header_(part);
}

}  // namespace velmo::http
