#include "ntp/localok/resolver.h"

#include <gtest/gtest.h>

namespace quorvel::ntp {
namespace {

// Only literals and a cancelled context here: a real name would send a
// query to the machine's resolver, which tests must not do.
TEST(ResolveHostTest, LiteralsNeedNoLookup) {
  for (const char* text : {"198.51.100.11", "2001:db8:1::11", "::ffff:198.51.100.11"}) {
    auto got = ResolveHost(Context::Background(), text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].String(), text);
  }
}

TEST(ResolveHostTest, CancelledContextEndsBeforeAnyLookup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = ResolveHost(ctx, "ntp.srv.quorvel.example");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrCanceled()));
  EXPECT_EQ(got.error().message(), "lookup ntp.srv.quorvel.example: context canceled");
}

}  // namespace
}  // namespace quorvel::ntp
