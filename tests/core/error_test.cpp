/*
 * Checks the error value and the result type built on it. Errors are made from text, wrapped in
 * layers or joined, then questioned by text, identity and kind. The message reads from the
 * outermost layer inward, each adding its prefix and a colon, while identity and kind lookups pass
 * through the layers to what lies beneath. A result holds either a value or an error, so callers
 * test it before reading the value.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error err;
  EXPECT_TRUE(err.ok());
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
  // Is looks inward only: a wrapper matches what it contains, but the contained error does not
  // match its wrapper.
  EXPECT_FALSE(kUnauthorized.Is(wrapped));
}

TEST(Error, NetworkKindIsFoundThroughWrapping) {
  Error timeout = Error::New("i/o timeout");
  Error net = Error::Network("read udp 198.51.100.1:5000->198.51.100.28:123", timeout);
  EXPECT_EQ(net.message(), "read udp 198.51.100.1:5000->198.51.100.28:123: i/o timeout");
  Error outer = Error::Wrap("query", net);
  Error found = outer.Find(ErrorKind::kNetwork);
  ASSERT_TRUE(found);
  // Find returns the network layer, not the outer wrapper, so its cause is the timeout; the cause
  // of the outer error would be the network error.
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
  EXPECT_TRUE(Error::Join({Error(), Error()}).ok());
  Error j = Error::Join({a, Error(), b});
  // The empty member leaves no blank line between the two texts.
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

// Reading the value of a failed result is the caller's bug: every accessor
// ends the process with the error's text instead of reading garbage.
TEST(ErrorDeathTest, ValueOfAFailedResultEndsTheProcessWithItsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Payload {
    std::string text;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> accessors = {
      {"value()", [] { Result<Payload> r = Error::New("disk on fire"); (void)r.value().text.size(); }},
      {"const value()", [] { const Result<Payload> r = Error::New("disk on fire"); (void)r.value().text.size(); }},
      {"moved value()", [] { Result<Payload> r = Error::New("disk on fire"); Payload p = std::move(r).value(); (void)p; }},
      {"operator*", [] { Result<Payload> r = Error::New("disk on fire"); (void)(*r).text.size(); }},
      {"operator->", [] { const Result<Payload> r = Error::New("disk on fire"); (void)r->text.size(); }},
  };
  for (const auto& [name, access] : accessors) {
    // The pattern is matched against the child process's standard error, so the error's own text
    // must be printed before the process ends.
    EXPECT_DEATH(access(), "fatal: value of a failed result: disk on fire") << name;
  }
  // An empty error is not a value either.
  EXPECT_DEATH(
      {
        Result<int> r = Error();
        (void)*r;
      },
      "no error and no value");
}

}  // namespace
}  // namespace quorvel
