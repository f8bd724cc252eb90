#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Threads that live as long as the process (the NTP engines) read the real
// clock and start deadlines on it until the process is gone, also after the
// destructors of statics have run at exit. The handler registered first runs
// last, after them: the clock and its timers must still work there.
void SleepOnTheRealClockThenExit(int code) {
  Clock& clock = RealClock();
  const auto start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  const Error err = clock.Sleep(ctx, 30s);
  const bool ok = err.Is(ErrDeadlineExceeded()) && clock.Now() - start < 20s;
  std::_Exit(ok ? code : 3);
}

TEST(RealClockDeathTest, WorksAfterTheDestructorsOfStaticsRanAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(+[] { SleepOnTheRealClockThenExit(0); });
        // First use: the clock and its timer thread are made after the
        // handler was registered, so they are destroyed before it runs.
        (void)RealClock().Sleep(Context::Background(), 1ms);
        auto deadline = WithTimeout(Context::Background(), 10ms);
        (void)deadline.first.WaitFor(1s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FakeClock, TimersRunInTheOrderOfTheirTimesOnTheAdvancingThread) {
  FakeClock clock;
  const auto start = clock.Now();
  std::vector<int> fired;
  std::thread::id on;
  for (int i : {3, 1, 2}) {
    clock.CallAt(start + std::chrono::seconds(i), [&fired, &on, i] {
      fired.push_back(i);
      on = std::this_thread::get_id();
    });
  }
  EXPECT_EQ(clock.PendingTimers(), 3u);
  clock.Advance(2s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(on, std::this_thread::get_id());
  clock.Advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A time that has come runs at once.
  clock.CallAt(start, [&fired] { fired.push_back(0); });
  EXPECT_EQ(fired.back(), 0);
}

// A timer may take what a sleeper's wake-up takes (the clock's lock, by
// way of a cancelled context): Advance() runs it unlocked.
TEST(FakeClock, TimerThatCancelsASleeperDoesNotDeadlock) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error slept;
  std::thread sleeper([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.CallAt(clock.Now() + 1s, cancel);
  clock.Advance(1s);
  sleeper.join();
  EXPECT_TRUE(slept.Is(ErrCanceled()));
}

// A clock that keeps its own time but does not override CallAt: its timers
// run after the same span of real time.
class OffsetClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now() + std::chrono::hours(1000); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  Error Sleep(const Context& ctx, Duration d) override { return ctx.WaitFor(d); }
};

TEST(Clock, DefaultTimerRunsAfterTheSameSpanOfRealTime) {
  OffsetClock clock;
  auto [fired, cancel] = WithCancel(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  clock.CallAt(clock.Now() + 20ms, cancel);
  EXPECT_TRUE(fired.WaitFor(10s).Is(ErrCanceled()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(Clock, RealClockRunsTimersOnItsOwnThread) {
  auto [fired, cancel] = WithCancel(Context::Background());
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> elsewhere{false};
  RealClock().CallAt(RealClock().Now(), [&elsewhere, test_thread, cancel = cancel] {
    elsewhere = std::this_thread::get_id() != test_thread;
    cancel();
  });
  EXPECT_TRUE(fired.WaitFor(10s).Is(ErrCanceled()));
  EXPECT_TRUE(elsewhere);
}

}  // namespace
}  // namespace quorvel
