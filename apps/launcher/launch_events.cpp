/*
 * Passes events from the tasks that produce them to the one that waits. A sender fills its slot
 * under `mu_` and notifies after releasing it; Wait sleeps until TakeLocked finds a filled slot of
 * a wanted kind, which is emptied as its event is returned. Kinds that were not asked for stay in
 * their slots for a later call.
 */
#include "launch_events.h"

namespace velmo::launcher {

void LaunchEvents::Exited(const platform::ExitStatus& status) {
  {
    std::lock_guard lock(mu_);
    if (!exit_) exit_ = status;
  }
  cv_.notify_all();
}

void LaunchEvents::Ready(bool ready) {
  {
    std::lock_guard lock(mu_);
    if (!ready_) ready_ = ready;
  }
  cv_.notify_all();
}

bool LaunchEvents::RequestStop() {
  {
    std::lock_guard lock(mu_);
    if (stop_requested_) return false;
    stop_requested_ = true;
  }
  cv_.notify_all();
  return true;
}

void LaunchEvents::Signal(int signo) {
  {
    std::lock_guard lock(mu_);
    // The first signal wins until it is taken: 15 arriving while 2 is pending is dropped.
    if (!signal_) signal_ = signo;
  }
  cv_.notify_all();
}

std::optional<LaunchEvents::Event> LaunchEvents::TakeLocked(std::initializer_list<Kind> kinds) {
  // The caller's order is the priority: for {Exited, Ready} with both pending, Exited is returned
  // and Ready stays.
  for (Kind kind : kinds) {
    switch (kind) {
      case Kind::Exited:
        if (exit_) {
          Event e{kind, *exit_};
          exit_.reset();
          return e;
        }
        break;
      case Kind::Ready:
        if (ready_) {
          Event e{kind, {}};
          e.ready = *ready_;
          ready_.reset();
          return e;
        }
        break;
      case Kind::StopRequest:
        if (stop_requested_) {
          stop_requested_ = false;
          return Event{kind, {}};
        }
        break;
      case Kind::Signal:
        if (signal_) {
          Event e{kind, {}};
          e.signal = *signal_;
          signal_.reset();
          return e;
        }
        break;
    }
  }
  return std::nullopt;
}

std::optional<LaunchEvents::Event> LaunchEvents::Wait(std::initializer_list<Kind> kinds,
                                                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<Event> event;
  auto ready = [&] { return (event = TakeLocked(kinds)).has_value(); };
  // The maximum means no limit; adding it to the current time inside wait_for could overflow.
  if (limit == std::chrono::milliseconds::max()) {
    cv_.wait(lock, ready);
  } else {
    cv_.wait_for(lock, limit, ready);
  }
  return event;
}

}  // namespace velmo::launcher
