/*
 * Holds the request and response accessors, the regular file opened as a reply body, and the URL
 * decoding behind query parameters. Look-ups by name share ValueAt, and header names compare
 * without regard to ASCII case through CaseInsensitiveLess. A response has one body source at a
 * time: each setter installs its own and clears the others, so the last call decides what is sent.
 * ParseQuery splits the raw text first and decodes the pieces with DecodeUrl.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/handler.h"

namespace velmo::http {

namespace {

// ASCII only, as header names and media types are: std::tolower asks the locale for every
// character, and header look-ups compare names many times per request.
constexpr char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Returns the value at position `id`, counted from 0, among the entries equal to `key`. When there
// are too few, `def` is returned; it must not be null, since it becomes a std::string.
template <class Map>
std::string ValueAt(const Map& map, std::string_view key, size_t id, const char* def) {
  auto [first, last] = map.equal_range(key);
  for (auto it = first; it != last; ++it, --id) {
    if (id == 0) return it->second;
  }
  return def;
}

// Returns -1 for a character that is no hex digit, which DecodeUrl takes as a sign to leave the
// "%" as it stands.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Orders by lowered bytes, so "Content-Type" and "content-type" are equivalent keys: neither is
// less than the other.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

bool Request::has_header(std::string_view key) const { return headers.contains(key); }

std::string Request::get_header_value(std::string_view key, const char* def, size_t id) const {
  return ValueAt(headers, key, id, def);
}

size_t Request::get_header_value_count(std::string_view key) const { return headers.count(key); }

bool Request::has_param(const std::string& key) const { return params.contains(key); }

std::string Request::get_param_value(const std::string& key, size_t id) const {
  return ValueAt(params, key, id, "");
}

size_t Request::get_param_value_count(const std::string& key) const { return params.count(key); }

bool Request::is_multipart_form_data() const {
  constexpr std::string_view kType = "multipart/form-data";
  const std::string type = get_header_value("Content-Type");
  if (type.size() < kType.size()) return false;
  // Only the start is compared, because parameters such as the boundary follow the media type.
  for (size_t i = 0; i < kType.size(); ++i) {
    if (Lower(type[i]) != kType[i]) return false;
  }
  return true;
}

bool Response::has_header(std::string_view key) const { return headers.contains(key); }

std::string Response::get_header_value(std::string_view key, size_t id) const {
  return ValueAt(headers, key, id, "");
}

void Response::set_header(std::string_view key, std::string_view value) {
  // A line break in a name or value would start a header of the caller's choosing.
  if (key.find_first_of("\r\n") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  // Replaces every earlier value of the name, in whatever case it was written, so a header set
  // here has one value.
  auto [first, last] = headers.equal_range(key);
  headers.erase(first, last);
  headers.emplace(std::string(key), std::string(value));
}

// Copies the bytes, so `data` need not outlive the call.
void Response::set_content(const char* data, size_t size, std::string_view content_type) {
  set_content(std::string(data, size), content_type);
}

void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  set_header("Content-Type", content_type);
  content_length_ = 0;
  content_provider_ = nullptr;
  chunked_provider_ = nullptr;
  file_ = nullptr;
}

// Only stores the provider; it runs later, when the reply is written. The releaser is kept with it
// and is told then whether sending succeeded.
void Response::set_content_provider(size_t length, std::string_view content_type,
                                    ContentProvider provider,
                                    ContentProviderResourceReleaser releaser) {
  set_header("Content-Type", content_type);
  body.clear();
  content_length_ = length;
  content_provider_ = std::move(provider);
  chunked_provider_ = nullptr;
  file_ = nullptr;
  releaser_ = std::move(releaser);
}

// For a body whose length is not known beforehand: the provider itself signals the end through the
// sink's `done`.
void Response::set_chunked_content_provider(std::string_view content_type,
                                            ContentProviderWithoutLength provider,
                                            ContentProviderResourceReleaser releaser) {
  set_header("Content-Type", content_type);
  body.clear();
  content_length_ = 0;
  content_provider_ = nullptr;
  chunked_provider_ = std::move(provider);
  file_ = nullptr;
  releaser_ = std::move(releaser);
}

// Shares ownership of the file, so its descriptor stays open for as long as the response or
// another holder keeps it.
void Response::set_file_content(std::shared_ptr<const FileBody> file,
                                std::string_view content_type) {
  set_header("Content-Type", content_type);
  body.clear();
  content_length_ = 0;
  content_provider_ = nullptr;
  chunked_provider_ = nullptr;
  releaser_ = nullptr;
  file_ = std::move(file);
}

std::expected<std::shared_ptr<const FileBody>, int> FileBody::Open(const std::string& path) {
  // Non-blocking, so that a FIFO put where a file was expected cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  // Anything but a regular file, be it a directory, FIFO or device, is reported as EISDIR. The
  // fstat error is saved before close can overwrite errno.
  const int error = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
  if (error != 0) {
    ::close(fd);
    return std::unexpected(error);
  }
  // From here the FileBody owns the descriptor and closes it in its destructor. Size and
  // modification time are those at opening and do not follow later changes to the file.
  return std::shared_ptr<const FileBody>(
      new FileBody(fd, static_cast<size_t>(st.st_size), st.st_mtime));
}

FileBody::~FileBody() { ::close(fd_); }

// Without a channel there is nowhere to send to, and the answer is false.
bool Response::Flush() { return channel_ ? channel_->Flush(*this) : false; }

// Decodes in a single pass, so "%2541" gives "%41" and not "A". Broken escapes are kept literally:
// "%zz" and a trailing "%4" come out unchanged.
std::string DecodeUrl(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both hex digits must be within the text: in "%41" the last index, 2, is just below the size,
    // 3.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

// Adds to `params` without clearing it. "a=1&&b&c=x%26y" yields a = "1", b = "" and c = "x&y": the
// empty pair is skipped, and the escaped "&" survives because splitting comes before decoding.
void ParseQuery(std::string_view query, Params& params) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // The first "=" separates, so "k=a=b" has the value "a=b".
    const size_t eq = pair.find('=');
    std::string key = DecodeUrl(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : DecodeUrl(pair.substr(eq + 1), true);
    params.emplace(std::move(key), std::move(value));
  }
}

}  // namespace velmo::http
