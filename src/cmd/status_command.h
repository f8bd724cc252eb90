// The `status` command: what an operator wants to know about this host's
// monitor without touching it. It reads the state directory (registration,
// keys, certificate, protocols) and, when a monitor runs, the status file it
// keeps in the runtime directory (its phase, last batch, last accepted
// submission, local clock verdict, MQTT session). It reads only: it never
// creates, locks or rewrites a file, so running it as root leaves nothing
// the service cannot use.
//
// One call per invocation, on the main thread.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "service/run_status.h"

namespace quorvel::service {

struct StatusInputs {
  std::string env;                                // "prod", "test", "devel"
  std::string state_dir;                          // the state directory (the environment's subdirectory is below it)
  std::string runtime_dir;                        // where the status file is looked for
  bool json = false;                              // --json
  WallTime now{};                                 // for "12 s ago"
  std::function<void(const std::string&)> write;  // standard output
};

// Writes the report; an error only when the state directory cannot be read
// at all.
Error RunStatusCommand(const StatusInputs& in);

}  // namespace quorvel::service
