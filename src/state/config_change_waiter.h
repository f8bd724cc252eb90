// ConfigChangeWaiter is a one-shot wait for the next change of the state
// object (see AppConfig::WaitForConfigChange). Its context ends at the first
// change notification after registration, at Cancel(), or when the caller's
// context ends. A copyable handle; safe from any thread.
//
// ConfigChangeWaiter::Registry holds the waiters of one state object; the
// object owns it (shared with the handles, so a handle may outlive it).
// Safe for concurrent use; its mutex is never held while a waiter fires.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "core/context.h"

namespace quorvel::state {

class ConfigChangeWaiter {
 public:
  class Registry;

  ConfigChangeWaiter() = default;
  ConfigChangeWaiter(Context ctx, uint64_t id, std::shared_ptr<Registry> registry)
      : ctx_(std::move(ctx)), id_(id), registry_(std::move(registry)) {}

  // Ends when the waiter fires: sleep on it (Clock::Sleep(waiter.context(), d))
  // to wake at once on a change.
  const Context& context() const { return ctx_; }
  // True once the waiter has fired.
  bool Done() const { return ctx_.Done(); }
  // Unregisters the waiter and fires it; harmless when repeated or after a
  // notification.
  void Cancel() const;
  uint64_t id() const { return id_; }

 private:
  Context ctx_;
  uint64_t id_ = 0;
  std::shared_ptr<Registry> registry_;
};

class ConfigChangeWaiter::Registry {
 public:
  ConfigChangeWaiter Register(const Context& ctx, const std::shared_ptr<Registry>& self);
  void Remove(uint64_t id);
  // Fires every registered waiter and forgets them all (waiters are one-shot).
  void Notify();
  size_t SizeForTesting() const;

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<std::map<uint64_t, CancelFunc>> waiters_;  // guarded by mu_
  uint64_t next_id_ = 0;                                      // guarded by mu_
};

}  // namespace quorvel::state
