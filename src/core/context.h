// Context carries cancellation, a deadline and request-scoped values (the
// logger, the current trace span, the IP version of a request) through every
// wait and request of the agent, in the manner of a request context: a tree in
// which cancelling a parent cancels every descendant.
//
// Contexts are cheap handles (copy freely); every operation is safe from any
// thread. A context created by WithCancel/WithTimeout must be cancelled by its
// creator when the work ends (the CancelFunc), or it lives as long as its
// parent does.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace quorvel {

class Clock;

namespace internal {
struct CancelState;
struct ContextNode;
}  // namespace internal

// Identity of a context value. Declare one static instance per value kind.
template <typename T>
struct ContextKey {
  const char* name;
};

// Unregisters a cancellation callback when destroyed. If the callback is
// running at that moment, destruction waits until it has finished, so the
// callback never outlives what it captured.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<internal::CancelState> state_;
  uint64_t id_ = 0;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(const Error& cause)>;

class Context {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The root of every tree: never cancelled, no deadline, no values.
  static Context Background();
  // Same as Background().
  Context();

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done, else an empty Error.
  Error Err() const;
  // The cause given to a CancelCauseFunc, else Err().
  Error Cause() const;
  // A time of the clock that set the deadline (the real one unless the
  // context was made with another).
  std::optional<SteadyClock::time_point> Deadline() const;

  // Blocks until the context is done or `until` is reached, whichever comes
  // first. Returns Err() when the context ended the wait, else an empty Error.
  Error WaitUntil(SteadyClock::time_point until) const;
  Error WaitFor(SteadyClock::duration duration) const;
  // Blocks until the context is done. Never returns for Background().
  void Wait() const;

  // Runs `callback` once when the context is done (at once, on this thread, if
  // it already is). The callback runs on the cancelling thread and must be
  // quick and must not block on this context's own registrations.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

  // The same for contexts that are always cancelled together (a context and
  // the value contexts below it), different otherwise while both exist;
  // null for contexts that are never cancelled (Background and its values).
  // Lets a caller with many waits on one context register for it once.
  const void* CancelScope() const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

 private:
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     SteadyClock::time_point deadline, Clock& clock);
  template <typename T>
  friend Context WithValue(const Context& parent, const ContextKey<T>& key, T value);
  static Context WithAnyValue(const Context& parent, const void* key, std::any value);

  explicit Context(std::shared_ptr<const internal::ContextNode> node) : node_(std::move(node)) {}
  const std::any* FindValue(const void* key) const;

  std::shared_ptr<const internal::ContextNode> node_;
};

// A child that is cancelled when `cancel` is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// As WithCancel; the cause is reported by Cause() (Err() still says
// "context canceled").
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that is also cancelled, with ErrDeadlineExceeded(), when `clock`
// reaches `deadline` (or at the parent's deadline, if that is earlier). The
// two-argument forms use the real clock; a test hands in a FakeClock, whose
// Advance() then ends the context. A parent's deadline on another clock still
// ends the child (as the parent's cancellation), but is not compared with
// this one: Deadline() reports the child's own. `clock` is not kept.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::SteadyClock::time_point deadline);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::SteadyClock::time_point deadline, Clock& clock);
// WithDeadline at the clock's Now() + `timeout`.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::SteadyClock::duration timeout);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::SteadyClock::duration timeout, Clock& clock);

// A child that carries `value` under `key`; cancellation is the parent's.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithAnyValue(parent, &key, std::any(std::move(value)));
}

}  // namespace quorvel
