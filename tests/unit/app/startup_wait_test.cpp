/*
 * Tests the two waits at start-up: waitForTCPPort, which waits until a port accepts connections,
 * and waitForReady, which repeats a health probe until it passes. Both take their time limit from
 * a context and write progress to a stream when asked to. Real loopback sockets stand for the port
 * and small lambdas for the probe, so success, time-out and cancellation can be brought about
 * without a backend.
 */
#include "startup_wait.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace velmo::app {
namespace {

using namespace std::chrono_literals;

// A listening loopback socket on a free port; closed (and so refusing) once destroyed.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the system picks a free one; getsockname below reads back
    // which.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The system completes connections from the backlog by itself, so no accept call is needed for
    // a client to see the port as open.
    listen(fd, 4);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  int fd;
  int port;
};

// The context ends by itself after the given time; its error is what the waits report or act on.
base::Context::Ptr Budget(std::chrono::milliseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

TEST(WaitForTCPPortTest, ReturnsOnceThePortAcceptsAndShowsProgressOnlyWhenAsked) {
  Listener listener;
  std::ostringstream progress;
  ASSERT_TRUE(waitForTCPPort(Budget(10s), listener.Address(), true, progress));
  // The port is open from the start, so the reported time rounds to 0 seconds.
  EXPECT_EQ(progress.str(), "[velmo] Python gRPC port ready (0s)\n");

  std::ostringstream quiet;
  ASSERT_TRUE(waitForTCPPort(Budget(10s), listener.Address(), false, quiet));
  EXPECT_EQ(quiet.str(), "");
}

TEST(WaitForTCPPortTest, EndsWithTheBudgetsError) {
  std::string address;
  {
    // The inner scope closes the listener but keeps its address, which gives a port that was free
    // a moment ago and now refuses connections.
    Listener gone;
    address = gone.Address();
  }
  std::ostringstream progress;
  auto result = waitForTCPPort(Budget(1200ms), address, true, progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the wait begins, so the wait has to notice it without a deadline, and the
  // error differs from that of a time-out.
  cancelled->Cancel();
  result = waitForTCPPort(cancelled, address, false, progress);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context canceled");
}

TEST(WaitForReadyTest, RetriesUntilTheProbePasses) {
  int calls = 0;
  HealthProbe probe = [&](const base::Context::Ptr&) -> base::Status {
    // Fails on calls 1 and 2 and passes on call 3.
    if (++calls < 3) return base::Fail("rpc error: code = Unavailable desc = connection refused");
    return {};
  };
  std::ostringstream progress;
  ASSERT_TRUE(waitForReady(probe, Budget(30s), logging::Logger(), true, progress));
  EXPECT_EQ(calls, 3);
  // The seconds are left open, because they depend on the pauses between the attempts.
  EXPECT_TRUE(std::regex_match(progress.str(), std::regex(R"(\[velmo\] Python ready! \(\d+s total\)\n)")))
      << progress.str();
}

TEST(WaitForReadyTest, TimesOutWithTheWaitAndTheAttemptsInTheError) {
  int calls = 0;
  HealthProbe probe = [&](const base::Context::Ptr&) -> base::Status {
    ++calls;
    return base::Fail("models loading");
  };
  std::ostringstream quiet;
  auto result = waitForReady(probe, Budget(1300ms), logging::Logger(), false, quiet);
  ASSERT_FALSE(result);
  std::smatch m;
  // Kept in a named string, because the match results point into it.
  const std::string text = result.error().message;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"(timeout waiting for Python service to initialize \(waited [0-9.]+m?s, (\d+) attempts\))")))
      << text;
  // The number in the message must be the number of times the probe really ran.
  EXPECT_EQ(std::stoi(m[1]), calls);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace velmo::app
