#include "core/clock.h"

namespace quorvel {

namespace {
class SystemClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) return ctx.Err();
    return ctx.WaitFor(d);
  }
};
}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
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
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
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
  cv_.notify_all();
  cv_.wait(lock, [&] { return elapsed_ >= end || ctx.Done(); });
  --sleepers_;
  cv_.notify_all();
  bool woke_by_time = elapsed_ >= end;
  lock.unlock();
  registration.Reset();
  return woke_by_time ? Error() : ctx.Err();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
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
  return cv_.wait_for(lock, limit, [&] { return history_.size() >= n && sleepers_ > 0; });
}

std::vector<Clock::Duration> FakeClock::SleepHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

}  // namespace quorvel
