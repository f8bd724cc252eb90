// The monitor's status message on its retained status topic: whether it is
// online, which build runs, and when the message was built. The online form
// is announced on every connection and refreshed hourly; the offline form is
// the connection's will.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "common/version.h"
#include "core/clock.h"
#include "core/error.h"

namespace quorvel::mqtt {

// {"Online":..,"Version":{..},"UpdatedMQ":".."} for this build, stamped with
// `clock`'s wall time.
Result<std::string> StatusMessageJSON(bool online, const Clock& clock = RealClock());
// The same for a given build and time (for tests).
Result<std::string> StatusMessageJSON(bool online, const version::Info& info, Clock::WallTime now);

// RFC 3339 in the local time zone, whole seconds, "Z" for a zero offset.
std::string FormatLocalSeconds(Clock::WallTime t);

}  // namespace quorvel::mqtt
