/*
 * Checks the growing wait times between retries and the loop that uses them. Time comes from a
 * fake clock and randomness from a supplied function, so results are exact and no test waits for
 * real. Retry blocks its caller in the clock's sleep, so a second thread has to advance the clock
 * or cancel the context.
 */
#include "core/backoff.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::duration_cast;

ExponentialBackoff::Settings BatchSettings() {
  return {.initial_interval = 3s, .multiplier = 1.5, .randomization_factor = 0.3,
          .max_interval = 2min, .max_elapsed_time = 15min};
}

TEST(Backoff, MidpointSequenceGrowsToTheMaximum) {
  FakeClock clock;
  // A random value of 0.5 is the middle of the range and leaves each interval unchanged.
  ExponentialBackoff b(BatchSettings(), clock, [] { return 0.5; });
  std::vector<long> got;
  for (int i = 0; i < 12; ++i) got.push_back(duration_cast<milliseconds>(b.NextBackOff()).count());
  // Each step is 1.5 times the last, cut to whole milliseconds: 10125 gives 15187.5, shown as
  // 15187. After 115330 the next would be 172995, so the two-minute cap holds it at 120000.
  std::vector<long> want{3000, 4500, 6750, 10125, 15187, 22781, 34171, 51257, 76886, 115330, 120000, 120000};
  EXPECT_EQ(got, want);
}

TEST(Backoff, RandomizationSpansTheFactor) {
  FakeClock clock;
  double r = 0.0;
  ExponentialBackoff b(BatchSettings(), clock, [&] { return r; });
  EXPECT_EQ(duration_cast<milliseconds>(b.NextBackOff()).count(), 2100);  // 3s - 30%
  // Returns the interval to 3s; without it the second draw would spread around 4.5s.
  b.Reset();
  r = 0.999999;
  EXPECT_NEAR(duration_cast<milliseconds>(b.NextBackOff()).count(), 3900, 1);  // 3s + 30%
}

TEST(Backoff, StopsWhenElapsedPlusNextPassesMaximum) {
  FakeClock clock;
  ExponentialBackoff b(BatchSettings(), clock, [] { return 0.5; });
  clock.Advance(14min + 58s);
  EXPECT_EQ(b.NextBackOff(), ExponentialBackoff::kStop);  // 3s would pass 15 min
  // Reset also restarts the elapsed time from the clock's current reading, so waits are handed out
  // again.
  b.Reset();
  EXPECT_EQ(b.NextBackOff(), 3s);
}

TEST(Backoff, ZeroMaxElapsedNeverStops) {
  FakeClock clock;
  auto s = BatchSettings();
  // Zero means no limit, not a limit that has already been reached.
  s.max_elapsed_time = ExponentialBackoff::Duration::zero();
  ExponentialBackoff b(s, clock, [] { return 0.5; });
  clock.Advance(1000h);
  EXPECT_NE(b.NextBackOff(), ExponentialBackoff::kStop);
}

TEST(Backoff, RetryWaitsOnTheFakeClockUntilSuccess) {
  FakeClock clock;
  ExponentialBackoff b(BatchSettings(), clock, [] { return 0.5; });
  int attempts = 0;
  std::function<Result<int>()> op = [&]() -> Result<int> {
    // Fails twice and succeeds on the third call, which gives two waits and the result 3.
    if (++attempts < 3) return Error::New("not yet");
    return attempts;
  };
  std::thread advancer([&] {
    for (size_t i = 1; i <= 2; ++i) {
      // The clock may move only after the i-th sleep has begun. Advancing earlier would be lost on
      // a sleeper that starts later, and Retry would never wake.
      ASSERT_TRUE(clock.WaitForSleepCalls(i));
      clock.Advance(clock.SleepHistory().back());
    }
  });
  Result<int> r = Retry(Context::Background(), b, clock, op);
  advancer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(clock.SleepHistory(), (std::vector<Clock::Duration>{3s, 4500ms}));
}

TEST(Backoff, RetryStopsOnPermanentAndOnCancel) {
  FakeClock clock;
  ExponentialBackoff b(BatchSettings(), clock);
  Error fatal = Error::New("fatal");
  std::function<Result<int>()> permanent = [&]() -> Result<int> { return Permanent(fatal); };
  // A permanent error ends the loop at the first attempt, and the caller gets the original error
  // back, not a wrapper.
  EXPECT_TRUE(Retry(Context::Background(), b, clock, permanent).error().SameAs(fatal));

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::function<Result<int>()> failing = [&]() -> Result<int> { return Error::New("again"); };
  std::thread canceller([&, cancel = cancel] {
    // Waits until Retry is asleep before cancelling. The clock is not advanced in this test, so
    // the cancellation is what ends the wait.
    clock.WaitForSleepers(1);
    cancel();
  });
  Result<int> r = Retry(ctx, b, clock, failing);
  canceller.join();
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace quorvel
