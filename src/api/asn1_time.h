// Certificate validity dates (ASN.1 UTCTime / GeneralizedTime) as points on
// the system clock, for the certificate store and the HTTP client's chain
// logging.
//
// The date is computed in whole seconds and saturates at the limits of the
// nanosecond time point (years 1677 and 2262): RFC 5280's "no expiry" date,
// 9999-12-31T23:59:59Z, is ordinary input and reads as the latest point.
//
// Pure functions; safe from any thread.
#pragma once

#include <openssl/asn1.h>

#include <chrono>
#include <optional>

namespace quorvel::api {

// Empty when `time` is null or not a valid date.
std::optional<std::chrono::system_clock::time_point> AsnTimeToTimePoint(const ASN1_TIME* time);

// `a - b`, saturated at the limits of the nanosecond count instead of
// overflowing (saturated dates are up to 585 years apart).
std::chrono::nanoseconds SaturatingDifference(std::chrono::system_clock::time_point a,
                                              std::chrono::system_clock::time_point b);

}  // namespace quorvel::api
