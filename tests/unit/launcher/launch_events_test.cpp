/*
 * These tests pin down how one shared object hands posted events to waiters that each name the
 * kinds they accept. An event stays stored until a wait that lists its kind takes it, so
 * successive phases can wait for different things on the same object. A timed wait gives an empty
 * result when nothing that fits arrives.
 */
#include "launch_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmo::launcher {
namespace {

using namespace std::chrono_literals;
using Kind = LaunchEvents::Kind;

TEST(LaunchEvents, AnExitNotTakenByOnePhaseWaitsForTheNext) {
  LaunchEvents events;
  events.Ready(true);
  platform::ExitStatus status;
  status.code = 3;
  events.Exited(status);
  // The start-up wait asks for the stop first, then the exit, then readiness.
  auto first = events.Wait({Kind::StopRequest, Kind::Signal, Kind::Ready});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Ready);
  auto second = events.Wait({Kind::Exited, Kind::StopRequest}, 10ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::Exited);
  EXPECT_EQ(second->exit.code, 3);
  // The wait above took the exit, so the same event is not delivered twice.
  EXPECT_FALSE(events.Wait({Kind::Exited}, 10ms));
}

TEST(LaunchEvents, StopRequestsHoldOneAndNeverBlock) {
  LaunchEvents events;
  EXPECT_TRUE(events.RequestStop());
  EXPECT_FALSE(events.RequestStop());
  ASSERT_TRUE(events.Wait({Kind::StopRequest}, 10ms));
  EXPECT_FALSE(events.Wait({Kind::StopRequest}, 10ms));
  EXPECT_TRUE(events.RequestStop());
}

TEST(LaunchEvents, AWaiterWakesForALaterEvent) {
  LaunchEvents events;
  // The delay makes it likely that the wait below has already begun, so this covers waking up and
  // not just finding a stored event.
  std::thread signaller([&] {
    std::this_thread::sleep_for(20ms);
    events.Signal(15);
  });
  auto event = events.Wait({Kind::Exited, Kind::Signal});
  signaller.join();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::Signal);
  EXPECT_EQ(event->signal, 15);
}

}  // namespace
}  // namespace velmo::launcher
