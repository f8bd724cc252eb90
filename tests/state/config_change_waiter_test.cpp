// The change waiters of one state object: one-shot, registered until they
// fire or are cancelled.
#include "state/config_change_waiter.h"

#include <gtest/gtest.h>

#include <memory>

namespace quorvel::state {
namespace {

TEST(ConfigChangeWaiter, OneShotAndUnaffectedByEarlierNotifications) {
  auto registry = std::make_shared<ConfigChangeWaiter::Registry>();
  ConfigChangeWaiter first = registry->Register(Context::Background(), registry);
  registry->Notify();
  EXPECT_TRUE(first.Done());
  ConfigChangeWaiter later = registry->Register(Context::Background(), registry);
  EXPECT_FALSE(later.Done());
  EXPECT_GT(later.id(), first.id());
  registry->Notify();
  registry->Notify();
  EXPECT_TRUE(later.Done());
  EXPECT_EQ(registry->SizeForTesting(), 0u);

  // The caller's context ending fires the waiter too; it stays registered
  // until cancelled.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ConfigChangeWaiter scoped = registry->Register(ctx, registry);
  cancel();
  EXPECT_TRUE(scoped.Done());
  EXPECT_EQ(registry->SizeForTesting(), 1u);
  scoped.Cancel();
  EXPECT_EQ(registry->SizeForTesting(), 0u);
}

TEST(ConfigChangeWaiter, CancelFiresUnregistersAndIsHarmlessTwice) {
  auto registry = std::make_shared<ConfigChangeWaiter::Registry>();
  ConfigChangeWaiter waiter = registry->Register(Context::Background(), registry);
  EXPECT_EQ(registry->SizeForTesting(), 1u);
  waiter.Cancel();
  waiter.Cancel();
  EXPECT_TRUE(waiter.Done());
  EXPECT_EQ(registry->SizeForTesting(), 0u);
  registry->Notify();  // nothing left to fire
}

}  // namespace
}  // namespace quorvel::state
