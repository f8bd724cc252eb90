/*
 * Decides from an HTTP status or gRPC code whether a failed export is worth sending again, and
 * turns a Retry-After value into a wait. The functions keep no changing state and do not call one
 * another; the current time is passed in, so a result depends on the arguments alone.
 */
#include "telemetry/export_retry.h"

#include <time.h>

#include <cstdio>

#include <string>

namespace quorvel::telemetry {

bool RetryableHttpStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool RetryableGrpcCode(int code) {
  switch (code) {
    case 1:   // CANCELLED
    case 4:   // DEADLINE_EXCEEDED
    case 8:   // RESOURCE_EXHAUSTED
    case 10:  // ABORTED
    case 11:  // OUT_OF_RANGE
    case 14:  // UNAVAILABLE
    case 15:  // DATA_LOSS
      return true;
    default:
      return false;
  }
}

std::optional<Clock::Duration> ParseRetryAfter(std::string_view value, Clock::WallTime now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // The length check also keeps std::stoll in range, which throws on overflow: "120" gives 120
    // seconds, while "1000000000" has ten digits and gets the cap.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);  // far beyond any retry budget
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string text(value);
  char weekday[4] = {}, month[4] = {}, zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  // The widths keep each word inside its four-byte array. %n is not counted among the 8
  // conversions; comparing it with the length refuses text after the zone.
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", weekday, &day, month, &year,
                  &hour, &minute, &second, zone, &used) != 8 ||
      static_cast<size_t>(used) != text.size() || std::string_view(zone) != "GMT") {
    return std::nullopt;
  }
  tm t{};
  t.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) t.tm_mon = i;
  }
  if (t.tm_mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  t.tm_mday = day;
  t.tm_year = year - 1900;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the local zone. A second of 60
  // carries into the next minute.
  const time_t when = ::timegm(&t);
  const auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return Clock::Duration::zero();
  return std::chrono::duration_cast<Clock::Duration>(at - now);
}

}  // namespace quorvel::telemetry
