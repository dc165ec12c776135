// The one handler shape of the HTTP side: velmo's own request and response, so MCP, the web
// console, the start-up pages and the launcher's page plug into the same router and server, and
// no handler names the library the server is built on. The member names follow the ones the
// handlers were first written against (path, target, get_header_value, set_content, ...).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace velmo::http {

// Header names compare without regard to case.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string, std::less<>>;
// A byte range of a Range header: first and last byte, -1 where the header left it open.
using Ranges = std::vector<std::pair<ssize_t, ssize_t>>;

// One part of a multipart/form-data body. Parts read as a stream carry no content here.
struct MultipartFormData {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};
using MultipartFormDataMap = std::multimap<std::string, MultipartFormData>;

using ContentReceiver = std::function<bool(const char* data, size_t length)>;
using MultipartContentHeader = std::function<bool(const MultipartFormData& part)>;

// Where a streamed reply writes. write gives false once the client is gone.
struct DataSink {
  std::function<bool(const char* data, size_t length)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};
// A reply body of known length: called with the offset reached and the bytes still due, until
// they are all written; false ends the connection.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
// A reply body of unknown length (sent chunked): called until it calls sink.done(); false ends
// the connection.
using ContentProviderWithoutLength = std::function<bool(size_t offset, DataSink& sink)>;
// Runs once the reply is over; true when it was written whole.
using ContentProviderResourceReleaser = std::function<void(bool success)>;

struct Request {
  std::string method;
  std::string target;  // as sent: the path with its query
  std::string path;    // decoded, without the query
  std::string version = "HTTP/1.1";
  Headers headers;
  Params params;  // the query's parameters, decoded
  std::string body;
  MultipartFormDataMap files;  // only where a caller filled them in
  Ranges ranges;               // one satisfiable-looking byte range of a GET, or none
  std::string remote_addr;
  int remote_port = -1;
  std::string local_addr;
  int local_port = -1;
  // Cancelled when the client disconnects while the handler runs.
  base::Context::Ptr ctx = base::Context::Background();

  [[nodiscard]] bool has_header(std::string_view key) const;
  [[nodiscard]] std::string get_header_value(std::string_view key, const char* def = "",
                                             size_t id = 0) const;
  [[nodiscard]] size_t get_header_value_count(std::string_view key) const;
  [[nodiscard]] bool has_param(const std::string& key) const;
  [[nodiscard]] std::string get_param_value(const std::string& key, size_t id = 0) const;
  [[nodiscard]] size_t get_param_value_count(const std::string& key) const;
  [[nodiscard]] bool is_multipart_form_data() const;
};

// An open regular file sent as a reply body: the server sends it from the file as the client
// takes it, so a reply holds none of it in memory however slowly it is read. Owns the
// descriptor; shared by the copies of a response, each sending from its own offset.
class FileBody {
 public:
  // The file at path, opened for reading; the errno of the failure otherwise (EISDIR, say, for
  // anything but a regular file).
  static std::expected<std::shared_ptr<const FileBody>, int> Open(const std::string& path);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  // Size and modification time when it was opened; the reply sends that many bytes.
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] time_t modified() const { return modified_; }

 private:
  FileBody(int fd, size_t size, time_t modified) : fd_(fd), size_(size), modified_(modified) {}
  int fd_;
  size_t size_;
  time_t modified_;
};

struct Response;

namespace detail {
// The server's side of a reply in progress: lets a handler send before it returns.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual bool Flush(Response& res) = 0;
};
}  // namespace detail

struct Response {
  int status = -1;  // -1: 200 once the handler returns
  Headers headers;
  std::string body;

  [[nodiscard]] bool has_header(std::string_view key) const;
  [[nodiscard]] std::string get_header_value(std::string_view key, size_t id = 0) const;
  // Replaces every earlier value of the header. Values with a line break are dropped.
  void set_header(std::string_view key, std::string_view value);
  void set_content(const char* data, size_t size, std::string_view content_type);
  void set_content(std::string body, std::string_view content_type);
  void set_content_provider(size_t length, std::string_view content_type, ContentProvider provider,
                            ContentProviderResourceReleaser releaser = nullptr);
  void set_chunked_content_provider(std::string_view content_type,
                                    ContentProviderWithoutLength provider,
                                    ContentProviderResourceReleaser releaser = nullptr);
  // The whole file as the body (a single byte Range of a GET is cut from it by the server).
  void set_file_content(std::shared_ptr<const FileBody> file, std::string_view content_type);

  // Sends the status, the headers and the body so far at once, before the handler returns; what
  // the handler adds to body afterwards follows when it returns (the reply is sent chunked).
  // False when the client is gone, or outside a server (nothing is sent then).
  bool Flush();

  // Filled by the setters above; read by the server.
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  ContentProviderWithoutLength chunked_provider_;
  ContentProviderResourceReleaser releaser_;
  std::shared_ptr<const FileBody> file_;
  std::shared_ptr<detail::ReplyChannel> channel_;
};

using Handler = std::function<void(const Request&, Response&)>;

// "%41b+c" -> "Ab c" (plus as space where the text is a query), nothing on a broken escape
// left as it is.
std::string DecodeUrl(std::string_view text, bool plus_as_space);
// Adds the pairs of a query string ("a=1&b=2") to params, decoded.
void ParseQuery(std::string_view query, Params& params);

}  // namespace velmo::http
