// StartGate is a one-shot signal between a protocol's configuration-fetch
// task and its loop: the loop waits until the first usable configuration
// has arrived (or the fetch task has ended). Released once; later releases
// do nothing. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/context.h"

namespace quorvel::run {

class StartGate {
 public:
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Waits until the gate is released or `ctx` is done; true when released.
  bool Wait(const Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace quorvel::run
