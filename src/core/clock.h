// Clock is the agent's source of time for everything that waits or measures
// intervals in its logic (backoff, reload timers, debounces, context
// deadlines, caches), so that tests can replace it with a FakeClock and step
// through hours without sleeping.
//
// NTP measurement itself uses the kernel's timestamps, not this interface.
// Both implementations are safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/context.h"

namespace quorvel {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Waits for `d`, or less if `ctx` is done first. Returns ctx.Err() when the
  // context ended the wait, else an empty Error.
  virtual Error Sleep(const Context& ctx, Duration d) = 0;
  // Runs `fire` once, soon after the clock reaches `when`, on a thread that
  // runs other timers too: `fire` must be short and must not wait for
  // another timer. A timer cannot be called off, so `fire` should hold what
  // may be gone by then only weakly (a weak_ptr). This default runs it on
  // the process-wide timer thread once as much real time has passed as
  // `when` is ahead of Now(); a clock whose time moves otherwise overrides it.
  virtual void CallAt(SteadyTime when, std::function<void()> fire);

  // For a waiter that times its own waits from Now() (an epoll loop with its
  // own timer queue): `moved` runs whenever the time moves other than with
  // the passing of real time, so that the waiter can look at its timers
  // again. The real clock never does; a FakeClock does at every Advance().
  // `moved` must be short. Returns a handle for RemoveTimeListener, which
  // waits for a call under way, so that `moved` may hold its owner plainly.
  virtual uint64_t AddTimeListener(std::function<void()> moved);
  virtual void RemoveTimeListener(uint64_t handle);
};

// The process-wide real clock.
Clock& RealClock();

// A clock that moves only when told to. Sleepers wake when Advance() carries
// the time past their end, or when their context is cancelled.
class FakeClock : public Clock {
 public:
  FakeClock();
  SteadyTime Now() const override;
  WallTime WallNow() const override;
  Error Sleep(const Context& ctx, Duration d) override;
  // `fire` runs on the thread whose Advance() carries the time to `when`, or
  // at once, on this thread, when that time has already come.
  void CallAt(SteadyTime when, std::function<void()> fire) override;
  uint64_t AddTimeListener(std::function<void()> moved) override;
  void RemoveTimeListener(uint64_t handle) override;

  // Moves the time forward; then wakes the sleepers, runs the timers (in
  // the order of their times) that are due, and tells the time listeners.
  void Advance(Duration d);
  // Sets the wall time ahead by `d` (back, when negative), as a time daemon
  // steps the host's clock: the steady time, sleepers and timers stay.
  void StepWall(Duration d);
  // Number of threads currently inside Sleep().
  size_t Sleepers() const;
  // Blocks (in real time, at most `limit`) until at least `n` threads sleep.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Blocks (in real time, at most `limit`) until Sleep() has been entered `n`
  // times in all and a sleeper is waiting now; then Advance() wakes it.
  bool WaitForSleepCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The durations passed to Sleep(), in order, since construction.
  std::vector<Duration> SleepHistory() const;
  // Number of CallAt() timers not yet due (timers whose work is gone, such
  // as the deadline of a context cancelled early, count until they are due).
  size_t PendingTimers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration elapsed_{0};
  SteadyTime steady_base_;
  WallTime wall_base_;
  Duration wall_steps_{0};
  size_t sleepers_ = 0;
  std::vector<Duration> history_;
  std::multimap<Duration, std::function<void()>> timers_;  // by elapsed time
  // Held while listeners run, so that removing one waits for its call.
  std::mutex listeners_mu_;
  std::map<uint64_t, std::function<void()>> listeners_;  // guarded by listeners_mu_
  uint64_t next_listener_ = 1;                           // guarded by listeners_mu_
};

}  // namespace quorvel
