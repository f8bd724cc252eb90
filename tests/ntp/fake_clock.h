// A clock for the NTP tests whose Sleep returns at once and moves its time
// forward, so sample spacing is observed without waiting. One test thread
// only.
#pragma once

#include <vector>

#include "core/clock.h"

namespace quorvel::ntp::testing {

class InstantClock : public Clock {
 public:
  SteadyTime Now() const override { return steady_; }
  WallTime WallNow() const override { return wall_; }
  Error Sleep(const Context&, Duration d) override {
    sleeps.push_back(d);
    steady_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    return Error();
  }
  std::vector<Duration> sleeps;

 private:
  SteadyTime steady_{std::chrono::hours(1000)};
  WallTime wall_{std::chrono::seconds(1'700'000'000)};
};

}  // namespace quorvel::ntp::testing
