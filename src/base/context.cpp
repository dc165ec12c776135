/*
 * Ties scopes into a tree: a child registers a callback on its parent, so cancelling a scope runs
 * down through its descendants. Deadlines need no such link, because the constructor merges them
 * once and Done and the waits read the result. Each scope's mutex guards its own flag and
 * callbacks, and is released before a callback runs.
 */
#include "base/context.h"

#include <algorithm>

namespace velmo::base {

namespace {
std::optional<Context::Clock::time_point> Earliest(std::optional<Context::Clock::time_point> a,
                                                   std::optional<Context::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
}  // namespace

// Members initialise in declaration order, so deadline_ reads the parent_ already set, not the
// moved-from parameter. A 5 s timeout under a parent with 2 s left ends after 2 s.
Context::Context(Ptr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)),
      deadline_(Earliest(deadline, parent_ ? parent_->Deadline() : std::nullopt)) {}

Context::~Context() {
  if (parent_ && parent_hook_) parent_->RemoveOnDone(parent_hook_);
}

// Must run after construction, since weak_from_this is empty until a shared_ptr owns the object.
// Under an already cancelled parent the child is cancelled right here and the hook stays 0.
void Context::Link() {
  if (!parent_) return;
  // A weak reference: the parent must not keep its children alive.
  std::weak_ptr<Context> self = weak_from_this();
  parent_hook_ = parent_->OnDone([self] {
    if (auto child = self.lock()) child->Cancel();
  });
}

Context::Ptr Context::Background() {
  static const Ptr background(new Context(nullptr, std::nullopt));
  return background;
}

Context::Ptr Context::WithCancel(const Ptr& parent) {
  Ptr ctx(new Context(parent ? parent : Background(), std::nullopt));
  ctx->Link();
  return ctx;
}

Context::Ptr Context::WithTimeout(const Ptr& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

Context::Ptr Context::WithDeadline(const Ptr& parent, Clock::time_point deadline) {
  Ptr ctx(new Context(parent ? parent : Background(), deadline));
  ctx->Link();
  return ctx;
}

void Context::Cancel() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taking the map out under the lock lets callbacks call into this scope again, whose mutex is
    // not recursive. From here on RemoveOnDone can no longer stop them.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Context::Done() const {
  if (Cancelled()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return deadline_; }

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  if (deadline_) until = std::min(until, *deadline_);
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return cancelled_; });
  // Done locks mu_ again, so still holding it here would deadlock.
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [this] { return cancelled_; });
  } else {
    cv_.wait(lock, [this] { return cancelled_; });
  }
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so 0 tells the caller that there is nothing to remove.
  return 0;
}

void Context::RemoveOnDone(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace velmo::base
