// InstantClock is a clock whose Sleep returns at once: it records the
// duration, moves the steady time forward by it and returns the context's
// error, so a test sees every pause the code under test asks for without
// waiting. The wall time stays where the test puts it (`wall`). `on_sleep`
// runs first with the number of sleeps so far, e.g. to cancel the run at the
// n-th wait. Timers (CallAt) keep the real-time default. One test thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/context.h"

namespace quorvel::testing {

class InstantClock : public Clock {
 public:
  SteadyTime Now() const override { return steady_; }
  WallTime WallNow() const override { return wall; }
  Error Sleep(const Context& ctx, Duration d) override {
    sleeps.push_back(d);
    if (on_sleep) on_sleep(sleeps.size());
    steady_ += d;
    return ctx.Err();
  }

  std::vector<Duration> sleeps;
  std::function<void(size_t)> on_sleep;
  WallTime wall{std::chrono::milliseconds(1'700'000'000'123)};

 private:
  SteadyTime steady_{std::chrono::hours(1000)};
};

}  // namespace quorvel::testing
