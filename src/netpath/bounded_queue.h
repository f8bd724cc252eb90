// BoundedQueue is the fixed-capacity hand-over between the tasks of one trace
// (runner -> parser -> reader). A full queue makes the producer wait, so a
// slow reader or slow lookups slow down the reading of the program's output
// instead of letting it pile up in memory.
//
// Every wait ends when the caller's context is done or the queue is closed.
// Safe for any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"

namespace quorvel::netpath {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Adds `item`, waiting for room while `ctx` is live. Once `ctx` is done
  // the item is still taken if there is room (so a final error record is
  // not lost), otherwise dropped. Returns false when the item was dropped or
  // the queue is closed.
  bool Push(const Context& ctx, T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() < capacity_) return PushLocked(std::move(item));
      if (ctx.Done()) return false;
    }
    // Registered outside the lock: the callback takes the lock itself, and
    // it runs at once on this thread when the context is already done.
    CancelRegistration wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(std::move(item));
  }

  // The oldest item; none once `ctx` is done (even with items left) or the
  // queue is closed and empty.
  std::optional<T> Pop(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (ctx.Done()) return std::nullopt;
      if (!items_.empty()) return PopLocked();
      if (closed_) return std::nullopt;
    }
    CancelRegistration wake = ctx.OnCancel([this] { WakeAll(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    if (ctx.Done() || items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // No more items are accepted; consumers drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Closes and drops what is left, so that every producer and consumer
  // returns at once (used when the owner goes away).
  void Shutdown() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    cv_.notify_all();
  }

 private:
  bool PushLocked(T item) {
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  std::optional<T> PopLocked() {
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  void WakeAll() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quorvel::netpath
