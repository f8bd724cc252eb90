// Telling when the host's wall clock was stepped. A time daemon may set the
// realtime clock at once (at boot, after a suspend, by hand); the monotonic
// clock is never set. Both run at the same rate otherwise: slewing speeds
// up or slows down the two together, so the distance between them
// (realtime minus monotonic) stays the same until the wall clock is set. A
// change of that distance between two readings is a step in between, of
// that size.
//
// ClockReading and StepBetween are plain values and functions; ReadClocks
// reads the Clock it is given. ClockStepReports is safe for concurrent use.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace quorvel {

// A change of the distance between the clocks up to this much (beyond what
// the two readings themselves leave open) is not taken for a step. The
// distance moves only when the wall clock is set, so the bound need only
// cover the noise of reading two clocks one after the other; 1 ms is a tenth
// of the local clock check's offset limit, so no step that could change a
// verdict goes unseen, and a time daemon's slewing never shows.
inline constexpr std::chrono::milliseconds kClockStepTolerance{1};

struct ClockReading {
  // Wall time minus steady time, both since their epochs.
  Clock::Duration wall_minus_steady{0};
  // How far off the reading may be: half the steady time that passed while
  // the wall clock was read.
  Clock::Duration uncertainty{0};
};

// Reads the wall clock between two readings of the steady one. A reading
// that took long (the thread was preempted in between) is tried again, a
// few times, keeping the tightest.
ClockReading ReadClocks(const Clock& clock);

// The wall clock's step from `before` to `after`, or nullopt when the
// distance between the clocks moved by no more than kClockStepTolerance
// plus both readings' uncertainty. Positive: the wall clock was set ahead.
std::optional<Clock::Duration> StepBetween(const ClockReading& before, const ClockReading& after);

// Many measurements under way at once see the same step. This remembers the
// distance between the clocks after the last step reported, so that a step
// is reported once however many see it.
class ClockStepReports {
 public:
  // True the first time a step that ended at `after` is reported.
  bool First(const ClockReading& after);

 private:
  std::mutex mu_;
  std::optional<ClockReading> reported_;  // guarded by mu_
};

}  // namespace quorvel
