// Memory a burst freed goes back to the system once the burst is over, without anyone asking.
#include "platform/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/net.h"

namespace velmo::platform {
namespace {

using namespace std::chrono_literals;

TEST(FreedMemoryReturn, WhatABurstFreedGoesBackOnceItIsOver) {
  FreedMemoryReturn returner;
  const size_t before = PrivateResidentBytes();
  ASSERT_GT(before, 0u);
  // 64 MiB in pieces the allocator keeps in its heap, freed while one allocated after them stays:
  // the freed space lies below it, where freeing alone never gives it back.
  std::vector<std::unique_ptr<char[]>> burst;
  for (int i = 0; i < 1024; ++i) {
    burst.emplace_back(new char[64 << 10]);
    std::memset(burst.back().get(), 1, 64 << 10);
  }
  auto keeper = std::make_unique<char[]>(64);
  const size_t peak = PrivateResidentBytes();
  ASSERT_GT(peak, before + (48 << 20));
  burst.clear();

  size_t now = 0;
  EXPECT_TRUE(velmo::testing::WaitUntil(
      [&] { return (now = PrivateResidentBytes()) < before + (8 << 20); }, 10s))
      << "before " << before << ", peak " << peak << ", now " << now;
}

}  // namespace
}  // namespace velmo::platform
