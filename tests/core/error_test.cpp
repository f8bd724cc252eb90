/*
 * Checks an error value that is empty on success and otherwise carries a message, a kind, a code
 * and a cause. Is() and Find() look through wrapped and joined layers, matching by identity or by
 * kind and not by text. Result holds either a value or such an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
  // The conversion to bool asks whether there is an error, so it is the opposite of ok().
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "");
}

TEST(Error, WrapPrefixesAndKeepsIdentityThroughLayers) {
  static const Error kUnauthorized = Error::New("api key unauthorized");
  Error wrapped = Error::Wrap("waiting for config", Error::Wrap("loading", kUnauthorized));
  EXPECT_EQ(wrapped.message(), "waiting for config: loading: api key unauthorized");
  EXPECT_TRUE(wrapped.Is(kUnauthorized));
  // Same text, different identity: not recognised.
  EXPECT_FALSE(wrapped.Is(Error::New("api key unauthorized")));
  // Matching goes from the outer error inwards, so the innermost error does not recognise its own
  // wrapper.
  EXPECT_FALSE(kUnauthorized.Is(wrapped));
}

TEST(Error, NetworkKindIsFoundThroughWrapping) {
  Error timeout = Error::New("i/o timeout");
  Error net = Error::Network("read udp 198.51.100.1:5000->198.51.100.28:123", timeout);
  EXPECT_EQ(net.message(), "read udp 198.51.100.1:5000->198.51.100.28:123: i/o timeout");
  Error outer = Error::Wrap("query", net);
  Error found = outer.Find(ErrorKind::kNetwork);
  ASSERT_TRUE(found);
  // Find() returns the network layer itself, not the "query" wrapper around it, so its direct
  // cause is the timeout.
  EXPECT_EQ(found.cause().message(), "i/o timeout");
  EXPECT_FALSE(Error::New("x").Find(ErrorKind::kNetwork));
}

TEST(Error, TypedCarriesCode) {
  Error e = Error::Typed(ErrorKind::kConnect, 7, "permission_denied: no");
  Error w = Error::Wrap("getting config", e);
  EXPECT_EQ(w.Find(ErrorKind::kConnect).code(), 7);
}

TEST(Error, JoinSkipsEmptyAndMatchesMembers) {
  Error a = Error::New("a"), b = Error::New("b");
  // Joining nothing but empty errors is a success, so a caller can join several outcomes without
  // filtering them first.
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.message(), "a\nb");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(Error::Wrap("outer", j).Is(b));
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace quorvel
