#include "core/clock.h"

#include <thread>

#include "core/thread_name.h"

namespace quorvel {

namespace {

// Runs the timers of real time (context deadlines among them). One thread
// for the whole process, started on first use. Never destroyed, like the
// real clock: threads that live as long as the process (the NTP engines)
// start deadlines until it is gone, also while exit runs the destructors of
// statics.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* timer = new TimerThread();
    return *timer;
  }

  void Add(std::chrono::steady_clock::time_point when, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { SetThreadName("timers"); Loop(); });
    queue_.emplace(when, std::move(fire));
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto fire = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  std::thread thread_;
};

class SystemClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override {
    // Does not wait for a zero or negative duration, but still reports a context that has ended.
    if (d <= Duration::zero()) return ctx.Err();
    return ctx.WaitFor(d);
  }
  void CallAt(SteadyTime when, std::function<void()> fire) override {
    TimerThread::Get().Add(when, std::move(fire));
  }
};

}  // namespace

void Clock::CallAt(SteadyTime when, std::function<void()> fire) {
  // Carries the distance over to real time: if Now() is at 5 s and `when` at 8 s, the timer is due
  // 3 s from now.
  TimerThread::Get().Add(std::chrono::steady_clock::now() + (when - Now()), std::move(fire));
}

uint64_t Clock::AddTimeListener(std::function<void()> /*moved*/) { return 0; }
void Clock::RemoveTimeListener(uint64_t /*handle*/) {}

Clock& RealClock() {
  // Never destroyed: the NTP engines read it until the process is gone.
  static SystemClock* clock = new SystemClock();
  return *clock;
}

FakeClock::FakeClock()
    : steady_base_(std::chrono::steady_clock::now()),
      wall_base_(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))) {}

Clock::SteadyTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return steady_base_ + elapsed_;
}

Clock::WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_ + wall_steps_);
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  wall_steps_ += d;
}

Error FakeClock::Sleep(const Context& ctx, Duration d) {
  // Registered before taking the lock: an already-cancelled context runs the
  // callback right here.
  auto registration = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  history_.push_back(d);
  const Duration end = elapsed_ + d;
  ++sleepers_;
  // Wakes threads in WaitForSleepers() and WaitForSleepCalls(), which test the two values just
  // updated.
  cv_.notify_all();
  cv_.wait(lock, [&] { return elapsed_ >= end || ctx.Done(); });
  --sleepers_;
  cv_.notify_all();
  // Read under the lock. If the time has come and the context is done as well, time wins and the
  // result is an empty Error.
  bool woke_by_time = elapsed_ >= end;
  lock.unlock();
  registration.Reset();
  return woke_by_time ? Error() : ctx.Err();
}

void FakeClock::CallAt(SteadyTime when, std::function<void()> fire) {
  {
    std::lock_guard lock(mu_);
    const Duration at = when - steady_base_;
    if (at > elapsed_) {
      timers_.emplace(at, std::move(fire));
      return;
    }
  }
  // Reached only when `when` is not in the future; the lock is already released, so `fire` may use
  // this clock.
  fire();
}

void FakeClock::Advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    cv_.notify_all();
    auto end = timers_.upper_bound(elapsed_);
    for (auto it = timers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    timers_.erase(timers_.begin(), end);
  }
  // Outside the lock: a timer that cancels a context runs that context's
  // callbacks, and a sleeper's callback takes this clock's lock.
  for (auto& fire : due) fire();
  std::lock_guard listeners(listeners_mu_);
  for (auto& [handle, moved] : listeners_) moved();
}

uint64_t FakeClock::AddTimeListener(std::function<void()> moved) {
  std::lock_guard lock(listeners_mu_);
  const uint64_t handle = next_listener_++;
  listeners_.emplace(handle, std::move(moved));
  return handle;
}

void FakeClock::RemoveTimeListener(uint64_t handle) {
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(handle);
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

bool FakeClock::WaitForSleepCalls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The count of calls includes sleeps already over, so a current sleeper is required too.
  return cv_.wait_for(lock, limit, [&] { return history_.size() >= n && sleepers_ > 0; });
}

std::vector<Clock::Duration> FakeClock::SleepHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace quorvel
