#include "http/swappable_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace velmo::http {
namespace {

Handler Answer(std::string text) {
  return [text](const Request&, Response& res) { res.set_content(text, "text/plain"); };
}

std::string Serve(const swappableHandler& h) {
  Request req;
  Response res;
  h.ServeHTTP(req, res);
  return res.body;
}

TEST(SwappableHandlerTest, SwapDoesNotWaitForRequestsInProgress) {
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  swappableHandler h([&](const Request&, Response& res) {
    entered.set_value();
    release_future.wait();
    res.set_content("starting", "text/plain");
  });

  auto in_progress = std::async(std::launch::async, [&] { return Serve(h); });
  entered.get_future().wait();

  // Set runs on another task so a swap that waited for the request would show as a hang
  // instead of deadlocking the test.
  auto swapped = std::async(std::launch::async, [&] { h.Set(Answer("router")); });
  ASSERT_EQ(swapped.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  EXPECT_EQ(Serve(h), "router");  // new requests see the new handler at once
  release.set_value();
  EXPECT_EQ(in_progress.get(), "starting");  // the old request finishes with its handler
}

TEST(SwappableHandlerTest, ConcurrentSwapsAndRequestsSeeWholeHandlers) {
  swappableHandler h(Answer("a"));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) h.Set(Answer(i % 2 == 0 ? "b" : "a"));
  });
  for (int i = 0; i < 20000; ++i) {
    auto body = Serve(h);
    ASSERT_TRUE(body == "a" || body == "b") << body;
  }
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace velmo::http
