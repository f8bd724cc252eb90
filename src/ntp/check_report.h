// How the `check` command reports one server to its operator: what became
// of the check (an outcome a script can branch on), a one-line summary for
// people, a JSON object for programs, and errors put in words.
//
// The JSON object always has the same members, in this order, null where
// nothing applies (documented in docs/operating.md):
//   server        the argument as given
//   ip            the address in its standard text form
//   result        "measured", "rejected", "no_response", "failed",
//                 "refused", "invalid" or "not_measured" (see Outcome)
//   offset_ns     the server's clock minus ours, nanoseconds
//   rtt_ns        round trip, nanoseconds
//   stratum, leap the server's figures
//   reference_id  as text (see ReferenceIDText)
//   kiss_code     the kiss-of-death code of a stratum 0 answer
//   error         the check's error text, as the agent reports it elsewhere
//   reason        the error in words
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/ip_address.h"
#include "ntp/check_host.h"

namespace quorvel::ntp {

enum class CheckOutcome {
  kMeasured,     // an accepted answer
  kRejected,     // the server answered, the answer was refused (kiss code, stratum)
  kNoResponse,   // queried, no usable answer (time-out, unreachable, malformed)
  kFailed,       // this machine could not carry the check out
  kRefused,      // the address was refused before any packet was sent
  kInvalid,      // the argument is not an IP address
  kNotMeasured,  // interrupted before the server answered: nothing is known
};

// One server of the command line and what its check gave.
struct ServerReport {
  std::string given;
  // Unset when `given` did not parse; then parse_error says why.
  std::optional<IPAddress> ip;
  Error parse_error;
  CheckResult result;
};

CheckOutcome Outcome(const ServerReport& report);
// "measured", "no_response", ...: the JSON form of an outcome.
const char* OutcomeName(CheckOutcome outcome);

// The reference ID as text: the four ASCII characters of a stratum 0 or 1
// server (its kiss code or reference clock, trailing NULs dropped) or of a
// stratum 16 one when they are printable; otherwise the dotted quad (the
// upstream server's IPv4 address, or the hash of an IPv6 one).
std::string ReferenceIDText(uint32_t id, uint8_t stratum);

// The error in words for the operator ("private address: the agent measures
// public servers only"); empty for a measured server.
std::string Reason(const ServerReport& report);

// "198.51.100.10 offset +0.000021s rtt 0.000143s stratum 2 refid
// 127.127.1.1 leap 0", with " error: <reason>" after what was measured of a
// failed check, or "<given> not measured: ...". No line break.
std::string SummaryLine(const ServerReport& report);

// The JSON object above on one line, without a line break.
std::string JsonLine(const ServerReport& report);

}  // namespace quorvel::ntp
