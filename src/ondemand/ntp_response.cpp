/*
 * Renders the answer to an on-demand request as one line of JSON. NTPResponseJSON copies the
 * sample, when there is one, into an ordered object and sends its two times through
 * FormatRFC3339NanoUTC, which gets whole seconds and leftover nanoseconds from Split. Both members
 * are optional, so an answer with neither becomes {}.
 */
#include "ondemand/ntp_response.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace quorvel::mqtt {
namespace {

// Whole seconds and the nanoseconds after them (always 0 to 999,999,999) of
// `t`, in plain integers: a time within a day of the clock's limits has a
// day start that the clock's nanosecond count cannot hold, so nothing here
// goes through the clock's own duration arithmetic, and every time the
// clock can hold has a text.
struct SplitTime {
  int64_t seconds;
  int64_t nanos;
};
SplitTime Split(ntp::TimePoint t) {
  static_assert(std::is_same_v<ntp::TimePoint::duration, std::chrono::nanoseconds>,
                "the clock counts nanoseconds in 64 bits");
  const int64_t ns = t.time_since_epoch().count();
  constexpr int64_t kPerSecond = 1'000'000'000;
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
  // ns gives 0 s and -1 ns, which the branch below turns into -1 s and 999,999,999 ns.
  SplitTime out{ns / kPerSecond, ns % kPerSecond};
  if (out.nanos < 0) {
    out.nanos += kPerSecond;
    out.seconds -= 1;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339NanoUTC(ntp::TimePoint t) {
  using namespace std::chrono;
  constexpr int64_t kPerDay = 86'400;
  const SplitTime split = Split(t);
  int64_t day = split.seconds / kPerDay;
  int64_t second_of_day = split.seconds % kPerDay;
  // The same correction for days: second -1 first gives day 0 and second -1, then day -1 and
  // second 86,399, written as 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kPerDay;
    day -= 1;
  }
  const year_month_day date{sys_days(days(day))};
  const auto h = second_of_day / 3600;
  const auto m = second_of_day / 60 % 60;
  const auto s = second_of_day % 60;
  const nanoseconds rest(split.nanos);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(h),
                static_cast<int>(m), static_cast<int>(s));
  std::string out = buf;
  // Padding to nine digits keeps the place value: 50,000,000 ns becomes .050000000 and is trimmed
  // to .05. With a count above zero the trimming stops at a nonzero digit and never reaches the
  // point.
  if (rest.count() > 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(rest.count()));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<std::string> NTPResponseJSON(const NTPResponse& response) {
  try {
    // The ordered type keeps members as inserted; plain nlohmann::json would sort them by name.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    if (response.NTP) {
      const ntp::Response& r = *response.NTP;
      nlohmann::ordered_json n = nlohmann::ordered_json::object();
      n["Time"] = FormatRFC3339NanoUTC(r.Time);
      n["ClockOffset"] = r.ClockOffset.count();
      n["RTT"] = r.RTT.count();
      n["Precision"] = r.Precision.count();
      n["Version"] = r.Version;
      n["Stratum"] = r.Stratum;
      n["ReferenceID"] = r.ReferenceID;
      n["ReferenceTime"] = FormatRFC3339NanoUTC(r.ReferenceTime);
      n["RootDelay"] = r.RootDelay.count();
      n["RootDispersion"] = r.RootDispersion.count();
      n["RootDistance"] = r.RootDistance.count();
      n["Leap"] = r.Leap;
      n["MinError"] = r.MinError.count();
      n["KissCode"] = r.KissCode;
      n["Poll"] = r.Poll.count();
      answer["NTP"] = std::move(n);
    }
    if (!response.Error.empty()) answer["Error"] = response.Error;
    // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw and
    // lose the whole answer.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace quorvel::mqtt
