#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(1ms).ok());
}

TEST(Context, CancelPropagatesToDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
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
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  cancel_child();
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  Error err = ctx.WaitFor(10s);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(err.message(), "context deadline exceeded");
  cancel();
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
  Error err = ctx.WaitFor(1h);
  EXPECT_TRUE(err.Is(ErrCanceled()));
  t.join();
}

TEST(Context, CauseIsKeptSeparateFromErr) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  Error why = Error::New("task failed");
  cancel(why);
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
  EXPECT_EQ(*b.Value(kName), "outer");
  EXPECT_EQ(*c.Value(kName), "inner");
  EXPECT_EQ(c.Value(kOther), nullptr);
  cancel();
}

TEST(Context, OnCancelRunsOnceAndRegistrationUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> fired{0}, never{0};
  auto reg = ctx.OnCancel([&] { ++fired; });
  {
    auto gone = ctx.OnCancel([&] { ++never; });
  }
  cancel();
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
