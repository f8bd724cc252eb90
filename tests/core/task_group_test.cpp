/*
 * Runs tasks in a TaskGroup and checks when its context is cancelled, what Wait() returns and that
 * the destructor joins. Tasks that have to be interrupted sit in a one-hour WaitFor on the context
 * they are handed, so such a test ends promptly only if cancellation reaches them. Results come
 * back through atomics captured by reference, read after Wait() or the destructor has joined the
 * tasks.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, FirstFailureCancelsSiblingsAndIsReturned) {
  TaskGroup group(Context::Background());
  std::atomic<bool> sibling_saw_cancel{false};
  group.Go([&](const Context& ctx) {
    (void)ctx.WaitFor(1h);  // until the group cancels it
    sibling_saw_cancel = ctx.Done();
    // Cannot overtake "first": this task returns only once its wait ends, which the other task's
    // failure brings about, whichever of the two starts first.
    return Error::New("second");
  });
  group.Go([](const Context&) { return Error::New("first"); });
  Error err = group.Wait();
  EXPECT_EQ(err.message(), "first");
  EXPECT_TRUE(sibling_saw_cancel);
  EXPECT_TRUE(group.context().Cause().Is(err));
}

TEST(TaskGroup, AllSucceed) {
  TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    group.Go([&](const Context&) {
      ++ran;
      return Error();
    });
  }
  EXPECT_TRUE(group.Wait().ok());
  EXPECT_EQ(ran, 8);
  EXPECT_FALSE(group.context().Done());
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) { return ctx.WaitFor(1h); });
  cancel();
  EXPECT_TRUE(group.Wait().Is(ErrCanceled()));
}

TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<bool> finished{false};
  {
    TaskGroup group(Context::Background());
    group.Go([&](const Context& ctx) {
      (void)ctx.WaitFor(1h);  // until the group cancels it
      finished = true;
      return Error();
    });
  }
  EXPECT_TRUE(finished);
}

TEST(TaskGroup, TasksMayStartTasks) {
  TaskGroup group(Context::Background());
  std::atomic<int> ran{0};
  group.Go([&](const Context&) {
    // Added while the outer task still runs, so Wait() has to cover it too.
    group.Go([&](const Context&) {
      ++ran;
      return Error();
    });
    ++ran;
    return Error();
  });
  EXPECT_TRUE(group.Wait().ok());
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace quorvel
