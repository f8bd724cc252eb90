// Certificate dates: whole seconds, saturating at the time point's limits.
#include "api/asn1_time.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvel::api {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Returns nullopt when OpenSSL can't parse the text, which the tests tell apart from a saturated
// date. The string may have a two-digit or a four-digit year.
std::optional<TimePoint> Convert(const std::string& text) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_new(), ASN1_TIME_free);
  if (ASN1_TIME_set_string(time.get(), text.c_str()) != 1) return std::nullopt;
  return AsnTimeToTimePoint(time.get());
}

// The limits are those of a signed 64-bit count of nanoseconds, about 9,223,372,036.85 seconds
// either side of 1970. So 23:47:16 on 11 April 2262 still fits, and one second later must give
// max() instead of wrapping round.
TEST(AsnTime, ConvertsInSecondsAndSaturates) {
  struct Case {
    std::string text;
    TimePoint want;
  } cases[] = {
      {"700101000000Z", TimePoint{}},
      {"491231235959Z", TimePoint(seconds(2'524'607'999))},  // UTCTime: 2049
      {"20380119031408Z", TimePoint(seconds(int64_t{1} << 31))},
      {"22620411234716Z", TimePoint(seconds(9'223'372'036))},  // last whole second that fits
      {"22620411234717Z", TimePoint::max()},
      {"99991231235959Z", TimePoint::max()},  // "no expiry"
      {"16770921001245Z", TimePoint(seconds(-9'223'372'035))},
      {"00010101000000Z", TimePoint::min()},
  };
  for (const Case& c : cases) {
    std::optional<TimePoint> got = Convert(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // A null time has no value; it must not look like min() or the epoch.
  EXPECT_FALSE(AsnTimeToTimePoint(nullptr).has_value());
}

TEST(AsnTime, SaturatingDifference) {
  using std::chrono::nanoseconds;
  // The true difference is 2^64 - 1 nanoseconds, twice what the type holds, so plain subtraction
  // would overflow.
  EXPECT_EQ(SaturatingDifference(TimePoint::max(), TimePoint::min()), nanoseconds::max());
  EXPECT_EQ(SaturatingDifference(TimePoint::min(), TimePoint::max()), nanoseconds::min());
  EXPECT_EQ(SaturatingDifference(TimePoint(seconds(5)), TimePoint(seconds(2))), seconds(3));
}

}  // namespace
}  // namespace quorvel::api
