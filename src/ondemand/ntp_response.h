// NTPResponse is the answer to an "ntp" request: the NTP client's record of
// the chosen sample (when there is one) and the check's error text (when the
// check failed). The JSON members, their order and their forms are part of
// the contract with the central service: durations as integer nanoseconds,
// times as RFC 3339 UTC text with up to nine fractional digits (trailing
// zeros dropped).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "ntp/response.h"

namespace quorvel::mqtt {

struct NTPResponse {
  std::optional<ntp::Response> NTP;
  std::string Error;  // empty: no error
};

Result<std::string> NTPResponseJSON(const NTPResponse& response);

// "2006-01-02T15:04:05.999999999Z" style, UTC, trailing zeros dropped.
std::string FormatRFC3339NanoUTC(ntp::TimePoint t);

}  // namespace quorvel::mqtt
