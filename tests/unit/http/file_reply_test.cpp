// Replies sent from a file: a client that does not read holds neither a worker nor a copy of the
// file, gets the whole file once it reads, and its connection goes on; a reader that keeps
// reading, however slowly, is never cut; a file that shrinks under its reply, a client that
// leaves, or a stopping server ends the connection instead of holding it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/raw_http.h"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
namespace fs = std::filesystem;

constexpr int kTinyReceiveBuffer = 4096;
constexpr auto kWriteTimeout = 2s;

// Reads `n` bytes (or up to the end) in `piece`-sized reads `gap` apart.
std::string ReadSlowly(RawConnection& conn, size_t n, size_t piece, std::chrono::milliseconds gap) {
  std::string got;
  std::string buf(piece, '\0');
  while (got.size() < n) {
    const ssize_t r = ::recv(conn.fd(), buf.data(), std::min(piece, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf.data(), static_cast<size_t>(r));
    std::this_thread::sleep_for(gap);
  }
  return got;
}

class FileReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::path(::testing::TempDir()) / ("file-reply-" + std::to_string(::getpid()));
    content_.resize(24 << 20);
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 23);
    std::ofstream(path_, std::ios::binary).write(content_.data(), content_.size());
    ServerOptions options;
    options.max_threads = 1;  // a worker held by a slow reader would hold every other request
    options.write_timeout = kWriteTimeout;
    server_ = std::make_unique<Server>(
        "127.0.0.1", 0,
        [this](const Request& req, Response& res) {
          if (req.path != "/file") return res.set_content(req.path, "text/plain");
          auto file = FileBody::Open(path_.string());
          ASSERT_TRUE(file);
          res.set_file_content(*file, "application/octet-stream");
        },
        options);
    server_->Start(nullptr);
  }
  void TearDown() override {
    server_.reset();
    fs::remove(path_);
  }

  fs::path path_;
  std::string content_;
  std::unique_ptr<Server> server_;
};

TEST_F(FileReplyTest, ASlowReaderHoldsNoWorkerAndGetsTheWholeFile) {
  RawConnection slow(server_->Port(), 30s, kTinyReceiveBuffer);
  ASSERT_TRUE(slow.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the server fills the socket and has to wait

  // The one worker is free for others meanwhile.
  for (int i = 0; i < 3; ++i) {
    RawConnection other(server_->Port());
    ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = other.ReadReply();
    ASSERT_TRUE(reply) << "another client waited behind the slow reader";
    EXPECT_EQ(reply->body, "/other");
  }

  auto reply = slow.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers["content-length"], std::to_string(content_.size()));
  EXPECT_TRUE(reply->body == content_) << "a body of " << reply->body.size() << " bytes differs";
  // The connection goes on after the file.
  ASSERT_TRUE(slow.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto after = slow.ReadReply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");
}

TEST_F(FileReplyTest, AReaderThatKeepsReadingIsNotCutHoweverSlow) {
  // Some 400 KB/s: the server's socket queue takes longer than the write time-out to drain to
  // the point where the socket wakes its writer, while bytes go out all along.
  RawConnection reader(server_->Port(), 30s, kTinyReceiveBuffer);
  ASSERT_TRUE(reader.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  std::string got;
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - start < 4 * kWriteTimeout) {
    const std::string piece = ReadSlowly(reader, 4096, 4096, 10ms);
    cut = piece.empty();
    got += piece;
  }
  std::printf("[ figures ] slow reader: %zu bytes in %lld s at some 400 KB/s%s\n", got.size(),
              static_cast<long long>(4 * kWriteTimeout.count()), cut ? ", then cut" : "");
  EXPECT_FALSE(cut) << "the reply was cut after " << got.size() << " bytes";
  // Reading on at full speed, the reply goes on where it stood.
  const size_t more = ReadSlowly(reader, 1 << 20, 1 << 16, 0ms).size();
  EXPECT_EQ(more, size_t{1} << 20);
}

TEST_F(FileReplyTest, AStopEndsDownloadsInProgressAtOnce) {
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server_->Port(), 30s, kTinyReceiveBuffer));
    ASSERT_TRUE(stalled.back()->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(300ms);  // each download waits for its reader
  // Well inside the write time-out that would otherwise end them one by one.
  const auto stopped =
      server_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 1s));
  EXPECT_TRUE(stopped) << stopped.error().what();
  for (auto& conn : stalled) {
    const std::string got = ReadSlowly(*conn, content_.size() + 4096, 1 << 16, 0ms);
    EXPECT_LT(got.size(), content_.size()) << "a download went on past the stop";
  }
}

TEST_F(FileReplyTest, AShrunkFileOrAClientThatLeavesEndsTheConnection) {
  // The file is cut to a third while its reply waits for the client: the client gets what there
  // is, then the end of the connection, not a wait for bytes that will never come.
  RawConnection shrunk(server_->Port(), 30s, kTinyReceiveBuffer);
  ASSERT_TRUE(shrunk.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::optional<RawConnection> leaving(std::in_place, server_->Port(), 30s, kTinyReceiveBuffer);
  ASSERT_TRUE(leaving->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  fs::resize_file(path_, content_.size() / 3);
  leaving.reset();

  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(shrunk.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0) << "the connection timed out instead of ending";
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(got.find("Content-Length: " + std::to_string(content_.size())), std::string::npos);
  EXPECT_LT(got.size() - head - 4, content_.size());

  // Neither connection is left behind: the server stops without waiting for one.
  EXPECT_TRUE(server_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 10s)));
}

// Each client leaves with the file reply under way and its bytes unread (the close resets the
// connection): the sends that follow fail with a broken pipe, which must end the connection, not
// the program (a test program, as the launcher, leaves SIGPIPE at its default).
TEST_F(FileReplyTest, ClientsThatResetDuringAFileReplyLeaveTheProgramServing) {
  for (int i = 0; i < 20; ++i) {
    RawConnection leaving(server_->Port(), 30s, kTinyReceiveBuffer);
    ASSERT_TRUE(leaving.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
    char head[512];
    ASSERT_GT(::recv(leaving.fd(), head, sizeof head, 0), 0);
  }
  RawConnection after(server_->Port());
  ASSERT_TRUE(after.Send("GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"));
  auto reply = after.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->body, content_.substr(0, 10));
}

}  // namespace
}  // namespace velmo::http
