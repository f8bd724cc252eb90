/*
 * Converts certificate dates to system clock points and subtracts such points, clamping both
 * results where they would not fit. A date passes from broken-down UTC fields through a calendar
 * check to a 64-bit count of seconds, and is narrowed to the clock's tick only once it is known to
 * fit.
 */
#include "api/asn1_time.h"

#include <ctime>
#include <limits>

namespace quorvel::api {

namespace {
using Clock = std::chrono::system_clock;
}  // namespace

std::optional<Clock::time_point> AsnTimeToTimePoint(const ASN1_TIME* time) {
  struct tm tm {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  // struct tm counts years from 1900 and months from 0: 2024-03-01 arrives as 124, 2, 1.
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  // Years 0..9999 give at most about 3.2e11 seconds either way of 1970.
  const int64_t unix_seconds = sys_days(date).time_since_epoch().count() * int64_t{86400} +
                               int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec;
  constexpr int64_t kPerSecond = Clock::duration::period::den / Clock::duration::period::num;
  constexpr int64_t kMaxSeconds = Clock::duration::max().count() / kPerSecond;
  constexpr int64_t kMinSeconds = Clock::duration::min().count() / kPerSecond;
  // With a 64-bit nanosecond clock the limit is 9223372036 s. 9999-12-31T23:59:59 is 253402300799
  // s and must return here, before duration_cast overflows.
  if (unix_seconds > kMaxSeconds) return Clock::time_point::max();
  if (unix_seconds < kMinSeconds) return Clock::time_point::min();
  return Clock::time_point(duration_cast<Clock::duration>(seconds(unix_seconds)));
}

std::chrono::nanoseconds SaturatingDifference(Clock::time_point a, Clock::time_point b) {
  using std::chrono::nanoseconds;
  // The maximum minus the minimum needs 65 bits, so the subtraction is done wide and tested
  // afterwards.
  const __int128 difference = static_cast<__int128>(std::chrono::duration_cast<nanoseconds>(a.time_since_epoch()).count()) -
                              std::chrono::duration_cast<nanoseconds>(b.time_since_epoch()).count();
  if (difference > std::numeric_limits<int64_t>::max()) return nanoseconds::max();
  if (difference < std::numeric_limits<int64_t>::min()) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(difference));
}

}  // namespace quorvel::api
