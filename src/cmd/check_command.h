// The `check` command: measures the servers given on the command line, all
// at once on the measurement engine, with the routine the monitor uses
// (CheckHost). Every result goes to the log (standard error) and, in the
// order given, to standard output: a summary line per server, or with
// --json one JSON object per server (check_report.h). It needs no
// registration, service configuration or state directory.
//
// Called once by the command-line frame on its own thread.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::ntp {

struct CheckCommandOptions {
  // One JSON object per server on standard output instead of the summary.
  bool json = false;
  // Fail (exit status 1) unless every server was measured; by default the
  // command reports through its output and log only and always succeeds.
  bool exit_status = false;
};

// `ips` are address texts in the order given. Addresses that do not parse
// are logged and reported, not checked. Cancelling `root` (Ctrl-C) ends the
// checks under way: a server that had not answered by then is reported as
// not measured, never as silent. The command's span and log context are
// bounded to 60 s on `clock`; the checks are not.
Error RunCheckCommand(const Context& root, const std::vector<std::string>& ips, const CheckCommandOptions& options,
                      std::ostream& out, Clock& clock = RealClock());

}  // namespace quorvel::ntp
