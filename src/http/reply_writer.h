// How a connection's reply goes out: its head and framing (sized, chunked once the handler
// flushed early, from a provider, or a file), straight on the socket while it takes the bytes,
// else through the strand under the write time-out. Also what the exchange decided about the
// connection: whether it stays for a next request, and whether sending broke. The worker that
// serves the request writes; the strand takes over only a file reply's rest. `broken` is read by
// both. Internal to src/http.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "http/connection_socket.h"
#include "http/file_sender.h"
#include "http/handler.h"
#include "http/server.h"

namespace velmo::http::detail {

class ReplyWriter {
 public:
  ReplyWriter(ConnectionSocket& socket, const ServerOptions& options,
              const std::atomic<bool>& stopping)
      : socket_(socket),
        options_(options),
        stopping_(stopping),
        file_(socket, options.write_timeout, stopping) {}

  // A new request: its reply is still to be written.
  void Begin(const Request& req, bool http10);

  // The reply so far, sent before its handler returned; chunked from then on.
  bool Flush(Response& res);
  // The whole reply (the rest of it, once flushed). A file's rest may be left for the strand
  // (file().Pending()).
  void Write(Response& res);
  // Both pieces whole; false once the client is gone. `more` is MSG_MORE to hold a head back.
  bool Send(std::string_view a, std::string_view b, int more = 0);

  // Sending failed: the request's context is cancelled and the connection ends after the reply.
  void Break();
  [[nodiscard]] bool Broken() const { return broken_; }
  // The head already went out (see Flush): the reply can no longer become another.
  [[nodiscard]] bool Flushed() const { return flushed_; }
  // The connection stays for a next request once the reply is out.
  [[nodiscard]] bool KeepAlive() const { return keep_alive_; }
  void EndAfterReply() { keep_alive_ = false; }
  FileSender& file() { return file_; }

 private:
  std::string_view ConnectionHeader() const;
  struct Sized {
    std::string head;
    size_t from, length;  // the part of the body that follows the head
  };
  Sized SizedHead(Response& res, size_t size);
  bool StartFile(Response& res);
  DataSink Sink(size_t* offset, bool chunked);

  ConnectionSocket& socket_;
  const ServerOptions& options_;
  const std::atomic<bool>& stopping_;
  FileSender file_;
  const Request* req_ = nullptr;
  bool keep_alive_ = true;
  bool head_only_ = false;
  bool http10_ = false;
  bool flushed_ = false;
  std::atomic<bool> broken_{false};
};

}  // namespace velmo::http::detail
