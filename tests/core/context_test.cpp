/*
 * Exercises contexts that carry cancellation, deadlines and values from a parent to the contexts
 * derived from it. The tests build a chain with WithCancel, WithTimeout, WithDeadline or
 * WithValue, bring about an end through a returned cancel function or by moving a FakeClock, then
 * read Done(), Err() and Deadline() at different links. On a FakeClock a deadline an hour away is
 * reached without sleeping; elsewhere the waits are short or the deadlines too far off to matter.
 * Threads work on their own copies of contexts and cancel functions and are joined before their
 * test ends.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // A wait that uses up its 1ms without the context ending returns success, so ok here means
  // "still running", not "ended".
  EXPECT_TRUE(ctx.WaitFor(1ms).ok());
}

TEST(Context, CancelPropagatesToDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value link sits between child and grandchild, so the cancellation has to pass through a
  // context that was made without a cancel function.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, ContextKey<int>{"k"}, 1));
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  cancel_parent();
  cancel_grandchild();
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The 1h timeout cannot run out during the test, so the end seen below must come from the
  // parent, which was cancelled before this child existed.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  cancel_child();
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The 10s limit belongs to the wait and the 20ms to the context. The deadline comes first, so
  // WaitFor returns the context's error instead of ok.
  Error err = ctx.WaitFor(10s);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  cancel();
}

// The deadline of a context made with a FakeClock comes with Advance() and
// at no other time.
TEST(Context, FakeClockDrivesTheDeadline) {
  FakeClock clock;
  const auto start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s, clock);
  EXPECT_EQ(ctx.Deadline(), start + 5s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Stops 1ns short of the deadline, where the context must still run. The next 1ns lands on it
  // exactly, so a deadline equal to the current time counts as reached.
  clock.Advance(5s - 1ns);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1ns);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  cancel();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));  // the first end stays
}

TEST(Context, FakeDeadlineWakesAWaiterOnAnotherThread) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1h, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  std::atomic<bool> woke{false};
  // The wait is on the child while the timer belongs to its parent, so the wake-up has to cross
  // one link. The init-capture gives the thread its own copy of the context.
  std::thread waiter([&woke, child = child] {
    child.Wait();
    woke = true;
  });
  // The thread may or may not be blocked in Wait() by now. Both orders must let it return, or the
  // join below hangs.
  clock.Advance(1h);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  cancel_child();
  cancel();
}

TEST(Context, DeadlineThatHasComeOnTheClockEndsTheContextAtOnce) {
  FakeClock clock;
  clock.Advance(1h);
  // One deadline equals the clock's present time and the other lies 1s in its past. Neither may
  // leave a timer on the clock.
  for (auto deadline : {clock.Now(), clock.Now() - 1s}) {
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline, clock);
    EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
    cancel();
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Deadlines on one clock nest; one on another clock is not compared with
// them, but still ends the child through the parent.
TEST(Context, DeadlinesOnTwoClocks) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1s, clock);
  auto [same, cancel_same] = WithTimeout(parent, 1h, clock);
  // The child asked for 1h but its parent ends after 1s on the same clock, so the child reports
  // the parent's earlier deadline.
  EXPECT_EQ(same.Deadline(), parent.Deadline());
  auto [real, cancel_real] = WithTimeout(parent, 1h);
  ASSERT_TRUE(real.Deadline().has_value());
  EXPECT_NE(real.Deadline(), parent.Deadline());
  EXPECT_FALSE(real.Done());
  clock.Advance(1s);
  EXPECT_TRUE(same.Err().Is(ErrDeadlineExceeded()));
  // This context's own hour has not passed. The error comes through the parent and keeps its kind
  // instead of turning into ErrCanceled.
  EXPECT_TRUE(real.Err().Is(ErrDeadlineExceeded()));
  cancel_real();
  cancel_same();
  cancel_parent();
}

TEST(Context, ChildDeadlineIsNeverLaterThanParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_child();
  cancel_parent();
}

TEST(Context, WaitEndsAtOnceOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // A missed wake-up would keep this call waiting for the full hour, so returning ErrCanceled
  // promptly is the point of the test.
  Error err = ctx.WaitFor(1h);
  EXPECT_TRUE(err.Is(ErrCanceled()));
  t.join();
}

TEST(Context, CauseIsKeptSeparateFromErr) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  Error why = Error::New("task failed");
  cancel(why);
  // Err() stays the general ErrCanceled whatever cause was given; the specific reason is read
  // through Cause().
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
  EXPECT_TRUE(ctx.Cause().Is(why));
}

TEST(Context, ValuesAreFoundUpTheChainAndShadowed) {
  static const ContextKey<std::string> kName{"name"};
  static const ContextKey<int> kOther{"other"};
  Context a = WithValue(Context::Background(), kName, std::string("outer"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kName, std::string("inner"));
  EXPECT_EQ(*a.Value(kName), "outer");
  // This context holds no value itself, so the lookup goes on to its parent and finds "outer". The
  // next one stops at its own "inner".
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kName), "inner");
  // A key that is nowhere in the chain gives a null pointer, not a default value, so a caller must
  // check before dereferencing.
  EXPECT_EQ(c.Value(kOther), nullptr);
  cancel();
}

TEST(Context, OnCancelRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, never{0};
  // The returned registration has to be kept: destroying it drops the callback, which is what
  // happens to `gone` at the end of its block.
  auto reg = ctx.OnCancel([&] { ++fired; });
  {
    auto gone = ctx.OnCancel([&] { ++never; });
  }
  cancel();
  // The second cancel finds the context already ended and must not run the callback again, so the
  // count stays at 1.
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(never, 0);
  // Registering on a done context runs the callback at once.
  auto late = ctx.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, ManyShortLivedChildrenConcurrently) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads make and end 500 children each, 2000 in all, while another thread cancels the
    // root after 1ms. Depending on timing, a child may start under a running root or an ended one.
    threads.emplace_back([root = root] {
      for (int i = 0; i < 500; ++i) {
        auto [c, cancel] = WithTimeout(root, 1h);
        auto reg = c.OnCancel([] {});
        cancel();
      }
    });
  }
  std::thread canceller([cancel_root = cancel_root] {
    std::this_thread::sleep_for(1ms);
    cancel_root();
  });
  for (auto& t : threads) t.join();
  canceller.join();
  EXPECT_TRUE(root.Done());
}

}  // namespace
}  // namespace quorvel
