#include "core/clock_step.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Only a change of the wall clock against the steady one is a step: time
// passing moves both, and a change within the tolerance is noise.
TEST(ClockStep, OnlyTheWallClockMovingAloneIsAStep) {
  const struct {
    const char* name;
    nanoseconds advance;  // both clocks
    nanoseconds step;     // the wall clock alone
    std::optional<nanoseconds> want;
  } cases[] = {
      {"time passing", 10min, 0ns, std::nullopt},
      {"set ahead", 2s, 2s, 2s},
      {"set back", 0ns, -1500ms, -1500ms},
      {"at the tolerance", 0ns, kClockStepTolerance, std::nullopt},
      {"just past it", 0ns, kClockStepTolerance + 1ns, kClockStepTolerance + 1ns},
      {"just past it, back", 3s, -kClockStepTolerance - 1ns, -kClockStepTolerance - 1ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const ClockReading before = ReadClocks(clock);
    EXPECT_EQ(before.uncertainty, nanoseconds(0));
    clock.Advance(c.advance);
    clock.StepWall(c.step);
    EXPECT_EQ(StepBetween(before, ReadClocks(clock)), c.want);
  }
}

// What a reading leaves open widens the bound: a preempted reading is not
// taken for a step.
TEST(ClockStep, TheReadingsUncertaintyWidensTheBound) {
  const ClockReading before{0ns, 100us};
  EXPECT_EQ(StepBetween(before, ClockReading{1500us, 400us}), std::nullopt);
  EXPECT_EQ(StepBetween(before, ClockReading{1501us, 400us}), nanoseconds(1501us));
  EXPECT_EQ(StepBetween(before, ClockReading{-1501us, 400us}), nanoseconds(-1501us));
}

// The host's clocks, read twice, show no step (the machine's own clock is
// never set by the tests).
TEST(ClockStep, TheRealClocksReadCloseTogether) {
  const ClockReading before = ReadClocks(RealClock());
  EXPECT_LT(before.uncertainty, kClockStepTolerance);
  EXPECT_EQ(StepBetween(before, ReadClocks(RealClock())), std::nullopt);
}

// Every measurement that spans one step sees it; it is reported once, and
// the next step (even one back to where the clock was) is reported again.
TEST(ClockStep, AStepIsReportedOnceHoweverManySeeIt) {
  FakeClock clock;
  ClockStepReports reports;
  clock.StepWall(5s);
  EXPECT_TRUE(reports.First(ReadClocks(clock)));
  clock.Advance(1s);
  EXPECT_FALSE(reports.First(ReadClocks(clock)));
  EXPECT_FALSE(reports.First(ReadClocks(clock)));
  clock.StepWall(-5s);
  EXPECT_TRUE(reports.First(ReadClocks(clock)));
  EXPECT_FALSE(reports.First(ReadClocks(clock)));
}

}  // namespace
}  // namespace quorvel
