/*
 * Builds the one-line log form of a Response by appending space-separated key=value pairs in a
 * fixed order, with times and durations passed through the shared log formatters.
 */
#include "ntp/response.h"

#include "common/log_value.h"

namespace quorvel::ntp {

std::string Response::String() const {
  using log::FormatDuration;
  using log::FormatTimeNanos;
  std::string out;
  out += "Time=" + FormatTimeNanos(Time);
  out += " ClockOffset=" + FormatDuration(ClockOffset);
  out += " RTT=" + FormatDuration(RTT);
  out += " Precision=" + FormatDuration(Precision);
  // std::to_string promotes the uint8_t to int, so version 4 prints as the digit 4, not as a
  // control character.
  out += " Version=" + std::to_string(Version);
  out += " Stratum=" + std::to_string(Stratum);
  out += " ReferenceID=" + std::to_string(ReferenceID);
  out += " ReferenceTime=" + FormatTimeNanos(ReferenceTime);
  out += " RootDelay=" + FormatDuration(RootDelay);
  out += " RootDispersion=" + FormatDuration(RootDispersion);
  out += " RootDistance=" + FormatDuration(RootDistance);
  out += " Leap=" + std::to_string(Leap);
  out += " MinError=" + FormatDuration(MinError);
  out += " KissCode=" + KissCode;
  out += " Poll=" + FormatDuration(Poll);
  return out;
}

}  // namespace quorvel::ntp
