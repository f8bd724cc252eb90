#include "state/config_change_waiter.h"

#include <mutex>

namespace quorvel::state {

void ConfigChangeWaiter::Cancel() const {
  if (registry_) registry_->Remove(id_);
}

ConfigChangeWaiter ConfigChangeWaiter::Registry::Register(const Context& ctx,
                                                          const std::shared_ptr<Registry>& self) {
  auto [child, cancel] = WithCancel(ctx);
  std::unique_lock guard(mu_);
  const uint64_t id = ++next_id_;
  if (!waiters_) waiters_ = std::make_unique<std::map<uint64_t, CancelFunc>>();
  (*waiters_)[id] = cancel;
  return ConfigChangeWaiter(child, id, self);
}

void ConfigChangeWaiter::Registry::Remove(uint64_t id) {
  CancelFunc cancel;
  {
    std::unique_lock guard(mu_);
    if (!waiters_) return;
    auto it = waiters_->find(id);
    if (it == waiters_->end()) return;
    cancel = std::move(it->second);
    waiters_->erase(it);
  }
  // Cancelling runs the context's callbacks (sleepers waking up); do it
  // without the registry's mutex so none of them can wait on it.
  cancel();
}

void ConfigChangeWaiter::Registry::Notify() {
  std::unique_ptr<std::map<uint64_t, CancelFunc>> fired;
  {
    std::unique_lock guard(mu_);
    fired = std::move(waiters_);
    waiters_ = std::make_unique<std::map<uint64_t, CancelFunc>>();
  }
  if (!fired) return;
  for (auto& [id, cancel] : *fired) cancel();
}

size_t ConfigChangeWaiter::Registry::SizeForTesting() const {
  std::shared_lock guard(mu_);
  return waiters_ ? waiters_->size() : 0;
}

}  // namespace quorvel::state
