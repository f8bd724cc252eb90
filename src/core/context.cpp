/*
 * Implements contexts as immutable nodes linked to their parents, with cancellation kept in
 * separate, mutex-guarded states. A value node shares its parent's state, while a cancellable one
 * gets a new state registered with the parent's. Cancelling marks a state done, runs its
 * callbacks, then descends to its children and finally detaches from the parent. Deadlines are
 * clock timers that cancel the same way. Code here holds one state's lock at a time, which lets
 * parent and child lock each other's state in either direction without deadlock.
 */
#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace quorvel {
namespace internal {

// The cancellation state of one cancellable context. Value contexts share the
// state of their nearest cancellable ancestor.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  // A copy of `done` for Done(), which reads it without taking `mu`: every
  // check of a batch polls the batch's context, from several threads.
  std::atomic<bool> done_flag{false};
  Error err;
  Error cause;
  std::optional<Context::SteadyClock::time_point> deadline;
  // The clock `deadline` is a time of; compared, never called.
  const Clock* deadline_clock = nullptr;
  // Callbacks and children draw ids from this one counter. It starts at 1, so 0 can mean that no
  // callback is running.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<CancelState>> children;
  uint64_t running_callback = 0;
  // Lets Reset() recognise a call made from inside a callback, which must not wait for itself.
  std::thread::id running_thread;
  // Where this state is registered in its parent, for detaching on cancel.
  std::weak_ptr<CancelState> parent;
  uint64_t id_in_parent = 0;

  void Cancel(const Error& kind, const Error& why);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;  // null only for Background
  const void* key = nullptr;
  std::any value;
};

// The first call wins: later ones return at once and leave err and cause as they are, so a
// deadline timer firing after a manual cancel changes nothing.
void CancelState::Cancel(const Error& kind, const Error& why) {
  std::map<uint64_t, std::weak_ptr<CancelState>> to_cancel;
  std::shared_ptr<CancelState> parent_state;
  {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = kind;
    cause = why ? why : kind;
    done_flag.store(true, std::memory_order_release);
    // Taken out under the lock but cancelled after it is released, because a cancelled child locks
    // this state to erase its own entry. No child can join later, since NewChildState() checks
    // `done` under the same lock.
    to_cancel.swap(children);
    parent_state = parent.lock();
    cv.notify_all();
    // Callbacks run outside the lock, one at a time, so a registration being
    // destroyed concurrently can wait for the one that is running.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      // Erased before it runs, so a concurrent Reset() finds no entry and relies on
      // running_callback to know that it must wait.
      callbacks.erase(it);
      running_callback = id;
      running_thread = std::this_thread::get_id();
      lock.unlock();
      fn();
      lock.lock();
      running_callback = 0;
      cv.notify_all();
    }
  }
  for (auto& [id, weak] : to_cancel) {
    if (auto child = weak.lock()) child->Cancel(kind, why);
  }
  // Keeps a long-lived parent from collecting entries of cancelled children. When the parent
  // itself is cancelling, its map is already empty and the erase does nothing.
  if (parent_state) {
    std::lock_guard lock(parent_state->mu);
    parent_state->children.erase(id_in_parent);
  }
}

namespace {

std::shared_ptr<CancelState> NewChildState(const Context& parent_ctx,
                                           const std::shared_ptr<CancelState>& parent) {
  auto state = std::make_shared<CancelState>();
  if (!parent) return state;
  Error parent_err, parent_cause;
  {
    std::lock_guard lock(parent->mu);
    state->deadline = parent->deadline;
    state->deadline_clock = parent->deadline_clock;
    // Checked under the lock that Cancel() holds while it sets `done` and takes the children, so a
    // new child is either in that batch or sees the parent done here.
    if (parent->done) {
      parent_err = parent->err;
      parent_cause = parent->cause;
    } else {
      uint64_t id = parent->next_id++;
      parent->children.emplace(id, state);
      state->parent = parent;
      state->id_in_parent = id;
    }
  }
  (void)parent_ctx;
  // Waits until the parent's lock is released. This state was not registered, so it has no parent
  // to detach from.
  if (parent_err) state->Cancel(parent_err, parent_cause);
  return state;
}

}  // namespace
}  // namespace internal

using internal::CancelState;
using internal::ContextNode;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

// On return the callback is neither pending nor running, so what it captured may be destroyed,
// unless Reset() was called from a callback itself. The caller must not hold a lock the callback
// takes, or both wait forever.
void CancelRegistration::Reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running_callback != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto root = std::make_shared<const ContextNode>();
  return Context(root);
}

Context::Context() : node_(Background().node_) {}

bool Context::Done() const {
  auto& s = node_->state;
  if (!s) return false;
  return s->done_flag.load(std::memory_order_acquire);
}

Error Context::Err() const {
  auto& s = node_->state;
  if (!s) return Error();
  std::lock_guard lock(s->mu);
  return s->err;
}

Error Context::Cause() const {
  auto& s = node_->state;
  if (!s) return Error();
  std::lock_guard lock(s->mu);
  return s->cause;
}

std::optional<Context::SteadyClock::time_point> Context::Deadline() const {
  auto& s = node_->state;
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu);
  return s->deadline;
}

Error Context::WaitUntil(SteadyClock::time_point until) const {
  auto& s = node_->state;
  if (!s) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  std::unique_lock lock(s->mu);
  s->cv.wait_until(lock, until, [&] { return s->done; });
  // Cancellation outranks time: if the context is done when the wait ends, its error is returned
  // even though `until` has passed.
  return s->done ? s->err : Error();
}

Error Context::WaitFor(SteadyClock::duration duration) const {
  return WaitUntil(SteadyClock::now() + duration);
}

void Context::Wait() const {
  auto& s = node_->state;
  if (!s) {
    // Background is never cancelled; a caller waiting on it waits forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  auto& s = node_->state;
  if (!s) return CancelRegistration();
  {
    std::lock_guard lock(s->mu);
    if (!s->done) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(s, id);
    }
  }
  // Already done: the callback runs on the calling thread, before OnCancel() returns and outside
  // the state's lock. Callers must therefore not hold a lock that it takes.
  callback();
  return CancelRegistration();
}

// An identity for comparison: contexts that differ only in values give the same pointer, and
// Background gives null.
const void* Context::CancelScope() const { return node_->state.get(); }

const std::any* Context::FindValue(const void* key) const {
  // The nearest node wins, so an inner value hides an outer one with the same key. Keys must not
  // be null, because nodes without a value have a null key and would match.
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithAnyValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->state = parent.node_->state;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = parent.node_;
  node->state = internal::NewChildState(parent, parent.node_->state);
  // Held weakly, so a stored cancel function does not keep the state alive; calling it after the
  // state is gone does nothing.
  std::weak_ptr<CancelState> weak = node->state;
  CancelCauseFunc cancel = [weak](const Error& cause) {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled(), cause);
  };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  // With an empty cause, Cancel() records ErrCanceled as the cause too.
  return {ctx, [cancel_cause = std::move(cancel_cause)] { cancel_cause(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::SteadyClock::time_point deadline) {
  return WithDeadline(parent, deadline, RealClock());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::SteadyClock::time_point deadline, Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& state = ctx.node_->state;
  bool already_due = false;
  {
    std::lock_guard lock(state->mu);
    // The new state starts with the parent's deadline, and only an earlier one on the same clock
    // replaces it: with the parent due at 10 s, asking for 30 s leaves 10 s. Times of different
    // clocks cannot be compared, so there the new deadline is taken, and the parent's cancellation
    // still reaches this context.
    if (!state->deadline || state->deadline_clock != &clock || deadline < *state->deadline) {
      state->deadline = deadline;
      state->deadline_clock = &clock;
    }
    deadline = *state->deadline;
  }
  already_due = clock.Now() >= deadline;
  if (already_due) {
    state->Cancel(ErrDeadlineExceeded(), Error());
  } else {
    std::weak_ptr<CancelState> weak = state;
    // A timer cannot be called off, so it holds the state weakly; a context dropped early is freed
    // without waiting for its deadline.
    clock.CallAt(deadline, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded(), Error());
    });
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::SteadyClock::duration timeout) {
  return WithTimeout(parent, timeout, RealClock());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::SteadyClock::duration timeout, Clock& clock) {
  // A zero or negative timeout is due at once, so the context comes back already cancelled with
  // ErrDeadlineExceeded, or with the parent's error if that was done first.
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

}  // namespace quorvel
