/*
 * Turns the result of an NTP check into the JSON text sent back to the requester. NTPResponseJSON
 * builds the object member by member in a fixed order and uses FormatRFC3339NanoUTC for the two
 * timestamps.
 */
#include "mqtt/ntp_response.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace quorvel::mqtt {

std::string FormatRFC3339NanoUTC(ntp::TimePoint t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch gives day -1 and a rest of 23:59:59.999999999.
  const auto day_start = floor<days>(since);
  const year_month_day date{sys_days(day_start)};
  nanoseconds rest = since - day_start;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  // Half a second is 500000000 ns, printed as ".500000000" and trimmed to ".5". The check for a
  // non-zero rest guarantees a digit that stops the trimming before the point.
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
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    // Without a sample the "NTP" member is left out altogether, not written as null; "Error" is
    // likewise left out when empty.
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
    // Invalid UTF-8 in a string member is replaced by U+FFFD; with the default handler it would
    // throw and no answer could be sent.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace quorvel::mqtt
