/*
 * Builds the status payload as JSON on a single line, with the keys in insertion order. The
 * two-argument overload supplies the running build and the clock's time, then calls the
 * three-argument one. That one catches exceptions and returns them as errors.
 */
#include "mqtt/status_message.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace quorvel::mqtt {

std::string FormatLocalSeconds(Clock::WallTime t) {
  // Rounds down, so half a second before the epoch becomes -1, not 0.
  const std::time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is written separately, so the digits come from the absolute value: -12600 gives 12600
  // / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  const long abs = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  return out + zone;
}

Result<std::string> StatusMessageJSON(bool online, const version::Info& info, Clock::WallTime now) {
  try {
    nlohmann::ordered_json version = nlohmann::ordered_json::object();
    for (const auto& [key, value] : info.JsonMembers()) version[key] = value;
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message["Online"] = online;
    message["Version"] = std::move(version);
    message["UpdatedMQ"] = FormatLocalSeconds(now);
    // With the replace handler, invalid UTF-8 in a version value becomes U+FFFD; the default
    // handler would throw.
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::string> StatusMessageJSON(bool online, const Clock& clock) {
  return StatusMessageJSON(online, version::CurrentInfo(), clock.WallNow());
}

}  // namespace quorvel::mqtt
