/*
 * Runs real servers on loopback ports and talks to them with cpp-httplib clients, covering
 * dispatch to the one handler, bind errors, shutdown, many held requests and handler exceptions.
 * Port 0 lets the system choose a free port, which is read from Port() after Start. Tests that
 * need requests in progress wait until the handler reports its entry and keep it blocked on a
 * release promise, so the test decides when it ends.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmo::http {
namespace {

using namespace std::chrono_literals;

// Collects what the server reports through its error callback.
struct Errors {
  std::mutex mu;
  std::vector<std::string> seen;
  // The callback holds a pointer to this object, so it must not be called after the object is
  // gone. The lock lets it run on another thread while the test reads.
  std::function<void(const base::Error&)> Sink() {
    return [this](const base::Error& e) {
      std::lock_guard lock(mu);
      seen.push_back(e.message);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

httplib::Client ClientFor(const Server& s) {
  httplib::Client c("127.0.0.1", s.Port());
  c.set_read_timeout(30s);
  // One connection per request, so no idle connection is left over when a test shuts the server
  // down.
  c.set_keep_alive(false);
  return c;
}

TEST(ServerTest, EveryMethodReachesTheOneHandler) {
  Server server("127.0.0.1", 0, [](const Request& req, Response& res) {
    res.set_content(req.method + " " + req.path + " " + req.get_param_value("q") + " " + req.body,
                    "text/plain");
  });
  Errors errors;
  server.Start(errors.Sink());
  ASSERT_GT(server.Port(), 0);
  auto client = ClientFor(server);

  auto get = client.Get("/any/where?q=1");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "GET /any/where 1 ");
  auto post = client.Post("/mcp", "{}", "application/json");
  ASSERT_TRUE(post);
  // There are two spaces before the body because q is absent and get_param_value gives an empty
  // string.
  EXPECT_EQ(post->body, "POST /mcp  {}");
  auto del = client.Delete("/mcp");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->body, "DELETE /mcp  ");
  auto options = client.Options("/x");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->body, "OPTIONS /x  ");
  auto head = client.Head("/ui/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The handler wrote a body, but a reply to HEAD carries none.
  EXPECT_EQ(head->body, "");

  // A long path is served like any other (the library matches it against its route pattern).
  std::string long_path = "/" + std::string(7000, 'a');
  auto long_get = client.Get(long_path);
  ASSERT_TRUE(long_get);
  EXPECT_EQ(long_get->status, 200);

  EXPECT_TRUE(server.Shutdown(base::Context::Background()));
  EXPECT_TRUE(errors.Get().empty());
}

TEST(ServerTest, BindFailureGoesToTheErrorCallback) {
  Server first("127.0.0.1", 0, [](const Request&, Response&) {});
  Errors first_errors;
  first.Start(first_errors.Sink());

  // The first server still holds this port, so the second bind must fail.
  Server second("127.0.0.1", first.Port(), [](const Request&, Response&) {});
  Errors errors;
  second.Start(errors.Sink());
  // Read without waiting: a bind failure has to be reported before Start returns.
  auto seen = errors.Get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("listen tcp 127.0.0.1:" + std::to_string(first.Port())),
            std::string::npos)
      << seen[0];
  EXPECT_NE(seen[0].find("in use"), std::string::npos) << seen[0];
  // Nothing to stop: shutting down the failed server returns at once.
  EXPECT_TRUE(second.Shutdown(base::Context::Background()));
  EXPECT_TRUE(first.Shutdown(base::Context::Background()));
  EXPECT_TRUE(first_errors.Get().empty());  // a requested stop is not an error
}

TEST(ServerTest, ShutdownLetsActiveRequestsFinishAndRefusesNewOnes) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  Server server("127.0.0.1", 0, [&](const Request&, Response& res) {
    entered.set_value();
    release_future.wait();
    res.set_content("finished", "text/plain");
  });
  server.Start(nullptr);
  int port = server.Port();

  auto in_flight = std::async(std::launch::async, [&] {
    auto client = ClientFor(server);
    return client.Get("/slow");
  });
  entered.get_future().wait();

  // Shutdown has no deadline here and blocks until the held request ends, so it needs a thread of
  // its own.
  auto shutdown = std::async(std::launch::async,
                             [&] { return server.Shutdown(base::Context::Background()); });
  // The listener closes before the active request ends; the shutdown waits for that request.
  for (int i = 0; i < 500; ++i) {
    // A probe may still get in before the listener closes. It then runs the same handler, whose
    // second set_value throws, so it is answered at once instead of waiting for release, and the
    // loop tries again, up to 500 times 10 ms apart.
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(1s);
    if (!probe.Get("/new")) break;
    std::this_thread::sleep_for(10ms);
  }
  httplib::Client late("127.0.0.1", port);
  late.set_connection_timeout(1s);
  EXPECT_FALSE(late.Get("/new"));
  // A zero wait only asks whether the shutdown has returned; it must not have, since the handler
  // is still held.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  release.set_value();
  auto res = in_flight.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "finished");
  EXPECT_TRUE(shutdown.get());
}

TEST(ServerTest, ShutdownGivesUpAtTheDeadline) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  Server server("127.0.0.1", 0, [&](const Request&, Response&) {
    entered.set_value();
    release_future.wait();
  });
  server.Start(nullptr);
  auto in_flight = std::async(std::launch::async, [&] { return ClientFor(server).Get("/"); });
  entered.get_future().wait();

  auto result = server.Shutdown(base::Context::WithTimeout(base::Context::Background(), 200ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  // The expired shutdown left the handler waiting; without this the client would hang until its 30
  // s read timeout.
  release.set_value();
  in_flight.get();
}

TEST(ServerTest, IdleKeptAliveConnectionsDoNotHoldTheShutdown) {
  Server server("127.0.0.1", 0, [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
  server.Start(nullptr);
  httplib::Client client("127.0.0.1", server.Port());
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/"));  // the connection now waits idle for up to a minute

  // The 10 s bound is well under the minute an idle connection may wait, so a shutdown that sat
  // out that wait would fail here.
  auto result = server.Shutdown(base::Context::WithTimeout(base::Context::Background(), 10s));
  EXPECT_TRUE(result) << result.error().message;
}

TEST(ServerTest, ManyLongLivedRequestsDoNotStarveOthers) {
  // More held requests than a fixed pool sized by the processor count would have threads.
  constexpr int kHeld = 40;
  std::atomic<int> entered{0};
  std::promise<void> release;
  auto release_future = release.get_future().share();
  Server server("127.0.0.1", 0, [&](const Request& req, Response& res) {
    if (req.path == "/stream") {
      ++entered;
      release_future.wait();
    }
    res.set_content("ok", "text/plain");
  });
  server.Start(nullptr);

  std::vector<std::future<httplib::Result>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [&] { return ClientFor(server).Get("/stream"); }));
  }
  while (entered.load() < kHeld) std::this_thread::sleep_for(5ms);

  // All 40 handlers are blocked by now, so this reply needs a thread beyond theirs.
  auto quick = ClientFor(server).Get("/quick");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "ok");

  release.set_value();
  for (auto& f : held) EXPECT_TRUE(f.get());
  EXPECT_TRUE(server.Shutdown(base::Context::Background()));
}

TEST(ServerTest, HandlerExceptionBecomesAPlain500) {
  Server server("127.0.0.1", 0,
                [](const Request&, Response&) { throw std::runtime_error("secret detail"); });
  server.Start(nullptr);
  auto res = ClientFor(server).Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
  // The exception's text must not reach the client through a header either, so each value is
  // searched as well as the body.
  for (const auto& [key, value] : res->headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace velmo::http
