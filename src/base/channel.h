// A queue of fixed capacity between tasks. Senders block (or give up, with TrySend) while it is
// full; receivers block while it is empty. After Close no value is accepted, and receivers get
// the values still queued, then nullopt.
//
// Capacity 0 is a hand-over without storage: a value is accepted only while a receiver is
// waiting for it (TrySend fails when nobody waits), which is what a signal queue needs.
//
// One mutex inside the shared state guards the queue, the closed flag and the count of waiting
// receivers. The state is shared with the cancellation callbacks so they stay valid when a
// Channel is destroyed while a scope is being cancelled.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace velmo::base {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never blocks; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(state_->mu);
    if (state_->closed || !state_->HasRoom()) return false;
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  // Blocks until there is room; false when ctx ends first or the channel is closed.
  bool Send(T value, const Context::Ptr& ctx = nullptr) {
    Watch watch(state_, ctx);
    std::unique_lock lock(state_->mu);
    bool ok =
        WaitUntil(lock, state_->not_full, ctx, [&] { return state_->closed || state_->HasRoom(); });
    if (!ok || state_->closed) return false;
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    return true;
  }

  // The next value; nullopt when ctx ends first, or when the channel is closed and drained.
  // A value already queued is taken even when ctx has ended.
  std::optional<T> Receive(const Context::Ptr& ctx = nullptr) {
    Watch watch(state_, ctx);
    std::unique_lock lock(state_->mu);
    ++state_->waiting_receivers;
    // A channel without storage now has room for one value: wake a blocked sender.
    if (state_->capacity == 0) state_->not_full.notify_one();
    WaitUntil(lock, state_->not_empty, ctx,
              [&] { return state_->closed || !state_->items.empty(); });
    --state_->waiting_receivers;
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(state_->mu);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
  }

  [[nodiscard]] size_t Capacity() const { return state_->capacity; }

 private:
  struct State {
    explicit State(size_t cap) : capacity(cap) {}
    // Without storage, each waiting receiver makes room for one value.
    bool HasRoom() const {
      return capacity > 0 ? items.size() < capacity : items.size() < waiting_receivers;
    }

    const size_t capacity;
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    size_t waiting_receivers = 0;
    bool closed = false;
  };

  // Wakes the waiters of this channel when ctx is cancelled; deadlines are waited for directly.
  class Watch {
   public:
    Watch(const std::shared_ptr<State>& state, const Context::Ptr& ctx) : ctx_(ctx) {
      if (!ctx_) return;
      std::weak_ptr<State> weak = state;
      id_ = ctx_->OnDone([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu);
          s->not_empty.notify_all();
          s->not_full.notify_all();
        }
      });
    }
    ~Watch() {
      if (ctx_ && id_) ctx_->RemoveOnDone(id_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Context::Ptr ctx_;
    uint64_t id_ = 0;
  };

  // Waits for ready(); false when ctx ended before it held.
  template <class Pred>
  static bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        const Context::Ptr& ctx, Pred ready) {
    if (!ctx) {
      cv.wait(lock, ready);
      return true;
    }
    auto deadline = ctx->Deadline();
    while (!ready()) {
      if (ctx->Done()) return false;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    return true;
  }

  std::optional<T> TakeLocked() {
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->not_full.notify_one();
    return value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace velmo::base
