// Who acts on a stop. Stop requests (the launcher page's button) and the interrupt and terminate
// signals may come at any moment. Until the main task hands over (from then on it only waits on
// the running server), the delivering side acts itself: it stops every child the launcher runs,
// with its tree, and ends the launcher. After the hand-over they are queued for the main task.
#pragma once

#include <functional>
#include <memory>

#include "launch_events.h"
#include "platform/process.h"

namespace velmo::launcher {

LaunchEvents& launchEvents();

// For the page's stop route: never blocks. False when a request was already pending.
bool requestStopFromPage();
// From now on interrupt and terminate are stop requests.
void catchStopSignals();

// A child that a stop before the hand-over ends with its tree (an installer run, say).
void trackChild(const std::shared_ptr<platform::Process>& child);
void untrackChild(const std::shared_ptr<platform::Process>& child);

// Runs `start` while stops wait, then hands every later stop to the main task.
void handOver(const std::function<void()>& start);

}  // namespace velmo::launcher
