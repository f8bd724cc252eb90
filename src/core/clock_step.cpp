/*
 * Measures the distance between wall and steady time and treats a change as a step only when it
 * exceeds what reading noise could explain.
 */
#include "core/clock_step.h"

namespace quorvel {
namespace {

// A reading of the wall clock that took longer than this (both steady
// readings around it) is tried again.
constexpr std::chrono::microseconds kTightReading{20};
constexpr int kReadingTries = 3;

}  // namespace

ClockReading ReadClocks(const Clock& clock) {
  ClockReading best;
  for (int i = 0; i < kReadingTries; ++i) {
    const Clock::SteadyTime before = clock.Now();
    const Clock::WallTime wall = clock.WallNow();
    const Clock::SteadyTime after = clock.Now();
    // With steady readings at 100 us and 110 us, the wall time is paired with 105 us and may be
    // off by 5 us, which is tight enough to stop trying.
    const Clock::Duration half = (after - before) / 2;
    ClockReading reading;
    reading.wall_minus_steady = std::chrono::duration_cast<Clock::Duration>(wall.time_since_epoch()) -
                                std::chrono::duration_cast<Clock::Duration>((before + half).time_since_epoch());
    reading.uncertainty = half;
    if (i == 0 || reading.uncertainty < best.uncertainty) best = reading;
    if (best.uncertainty <= kTightReading) break;
  }
  return best;
}

std::optional<Clock::Duration> StepBetween(const ClockReading& before, const ClockReading& after) {
  const Clock::Duration moved = after.wall_minus_steady - before.wall_minus_steady;
  // Uncertainties of 5 us and 15 us allow 1.02 ms either way; a move of -3 ms is returned as it
  // is, one of exactly 1.02 ms is not.
  const Clock::Duration allowed = Clock::Duration(kClockStepTolerance) + before.uncertainty + after.uncertainty;
  if (moved > allowed || moved < -allowed) return moved;
  return std::nullopt;
}

bool ClockStepReports::First(const ClockReading& after) {
  std::lock_guard lock(mu_);
  // A step back to an earlier distance counts as new, since only the last reported distance is
  // kept.
  if (reported_ && !StepBetween(*reported_, after)) return false;
  reported_ = after;
  return true;
}

}  // namespace quorvel
