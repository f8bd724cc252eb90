// The `check` command: measures the servers given on the command line with
// CheckHost, one after another, and reports every result through the log.
// It needs no registration or service configuration.
//
// Called once by the command-line frame on its own thread.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::ntp {

// `ips` are address texts in the order given. Addresses that do not parse
// are logged and skipped; failed checks are logged. Always returns an empty
// Error: the command reports through the log, not its exit status. The
// whole run is bounded to 60 s on `clock`.
Error RunCheckCommand(const Context& root, const std::vector<std::string>& ips, Clock& clock = RealClock());

}  // namespace quorvel::ntp
