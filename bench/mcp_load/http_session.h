// One MCP session over streamable HTTP on one keep-alive connection: initialize, the
// initialized notification, then requests carrying the session id; DELETE ends it.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "load_runner.h"

namespace bench {

struct Endpoint {
  std::string host;
  int port = 0;
  std::string path;
};

// Accepts http://host:port/path only (loopback benchmarks need nothing more).
std::expected<Endpoint, std::string> ParseUrl(std::string_view url);

class HttpSession {
 public:
  explicit HttpSession(const Endpoint& endpoint);

  std::expected<void, std::string> Open();
  // One POST of a JSON-RPC message; the reply stays in status()/body() until the next one.
  bool Post(const std::string& message, std::string* why);
  void Close();

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  bool event_stream() const { return event_stream_; }

 private:
  httplib::Headers RequestHeaders() const;

  Endpoint endpoint_;
  httplib::Client client_;
  std::string session_id_;
  std::string protocol_version_;
  int status_ = 0;
  std::string body_;
  bool event_stream_ = false;
};

// One successful initialize on a fresh connection; false while the server is not up yet.
bool TryInitialize(const Endpoint& endpoint, std::string* why);

class HttpToolWorker : public LoadWorker {
 public:
  HttpToolWorker(std::unique_ptr<HttpSession> session, std::string tool);
  ~HttpToolWorker() override;
  bool RoundTrip(std::string* why) override;
  bool Verify(std::string* why) override;

 private:
  std::unique_ptr<HttpSession> session_;
  std::string tool_;
  std::int64_t next_id_ = 1;
};

}  // namespace bench
