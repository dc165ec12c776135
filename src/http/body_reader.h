// The body of the request a connection is reading, from its buffer and socket into one chunk at
// a time: for a handler that gets it whole (read on the strand before the handler runs, or taken
// from what is buffered by the worker that read its head) and for an upload its handler reads as
// it arrives (see BodyStream::ReadMultipartThen). A body read whole must come, head and all,
// within the read time-out of the request's start; an upload has each wait bounded by the read
// time-out and the whole by its minimum rate. Used by whoever holds the connection (its strand
// or its worker), one read at a time. Internal to src/http.
#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/connection_socket.h"
#include "http/server.h"
#include "http/wire.h"

namespace velmo::http::detail {

class BodyReader {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr size_t kReadBytes = 4096;  // the first read of a request

  BodyReader(ConnectionSocket& socket, beast::flat_buffer& buffer,
             std::optional<RequestParser>& parser, const ServerOptions& options)
      : socket_(socket), buffer_(buffer), parser_(parser), options_(options) {}

  // Made at the first body, so that an idle or slow connection holds no more than its head.
  char* Chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkBytes);
    return chunk_.get();
  }

  // A body begins: its head has been read.
  void Begin(bool upload) {
    upload_ = upload;
    start_ = Clock::now();
    received_ = 0;
  }

  // Reads the next piece into the chunk; `done(ec, n)` gets the error (a full chunk is none)
  // and the bytes read. `done` keeps the connection alive.
  template <class Done>
  void ReadPiece(Clock::time_point request_start, Done done) {
    Offer();
    socket_.ArmReadDeadline(upload_
                                ? std::min(Clock::now() + options_.read_timeout, UploadDeadline())
                                : request_start + options_.read_timeout,
                            nullptr);
    Pump([this, done = std::move(done)](beast::error_code ec, size_t n) mutable {
      socket_.Disarm();
      received_ += n;
      done(ec, n);
    });
  }

  // The body bytes already buffered, appended to `body`; false unless they complete it.
  bool TakeBuffered(std::string& body) {
    while (!parser_->is_done() && buffer_.size() > 0) {
      Offer();
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec && ec != bhttp::error::need_buffer) return false;
      body.append(chunk_.get(), Filled());
    }
    return parser_->is_done();
  }

 private:
  // The parser puts the next body bytes at the start of the chunk, as many as fit.
  void Offer() {
    auto& body = parser_->get().body();
    body.data = Chunk();
    body.size = kChunkBytes;
  }
  // The body bytes the parser put in the chunk since it was offered.
  [[nodiscard]] size_t Filled() const { return kChunkBytes - parser_->get().body().size; }

  // streamed_grace plus a second for every streamed_min_rate bytes received.
  [[nodiscard]] Clock::time_point UploadDeadline() const {
    if (options_.streamed_min_rate == 0) return Clock::time_point::max();
    const std::chrono::duration<double> allowed =
        std::chrono::duration<double>(options_.streamed_grace) +
        std::chrono::duration<double>(static_cast<double>(received_) /
                                      static_cast<double>(options_.streamed_min_rate));
    return start_ + std::chrono::duration_cast<Clock::duration>(allowed);
  }

  // Parses what is buffered into the chunk, reading from the socket while the parser needs
  // more; ends with the chunk full, the body done, bytes in hand and none coming yet, or an
  // error. The parser takes one step per call, so it is called until it stops.
  template <class Done>
  void Pump(Done done) {
    while (!parser_->is_done() && buffer_.size() > 0) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!ec && used == 0) break;
      if (ec == bhttp::error::need_buffer) return done({}, Filled());
      if (ec == bhttp::error::need_more) {
        if (parser_->chunked() && HasBareLineFeed(buffer_)) {
          return done(bhttp::error::bad_chunk, Filled());
        }
        break;
      }
      if (ec) return done(ec, Filled());
    }
    if (parser_->is_done() || Filled() > 0) return done({}, Filled());
    if (buffer_.size() + kReadBytes > buffer_.max_size()) {
      return done(bhttp::error::buffer_overflow, 0);
    }
    socket_.stream().async_read_some(
        buffer_.prepare(std::min(kChunkBytes, buffer_.max_size() - buffer_.size())),
        [this, done = std::move(done)](beast::error_code ec, size_t n) mutable {
          if (socket_.TimedOut()) ec = beast::error::timeout;
          if (ec == asio::error::eof) ec = bhttp::error::partial_message;
          if (ec) return done(ec, 0);
          buffer_.commit(n);
          Pump(std::move(done));
        });
  }

  ConnectionSocket& socket_;
  beast::flat_buffer& buffer_;
  std::optional<RequestParser>& parser_;
  const ServerOptions& options_;
  std::unique_ptr<char[]> chunk_;
  bool upload_ = false;
  Clock::time_point start_;  // when the body began: the head was read
  size_t received_ = 0;
};

}  // namespace velmo::http::detail
