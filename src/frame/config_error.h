// Configuration errors: a value in the environment, the defaults file or on
// the command line, or a state directory the agent may not use, that stays
// wrong however often the agent starts. They end the process with their
// own exit status (kExitConfig, which the service unit does not restart)
// and say, on a second line of the error, what to do about them. Every
// other failure keeps exit status 1, which the unit restarts: a service that
// cannot be reached at start-up may be reachable half a minute later.
//
// Pure functions; used on the main thread during option processing.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvel::frame {

// The sentinel every configuration error carries (Error::Is).
const Error& ErrConfiguration();

// A configuration error with the text `message`, then a line break and
// `what_to_do`; `cause` (when given) stays recognisable through Is().
Error ConfigurationError(const std::string& message, const std::string& what_to_do, const Error& cause = Error());

// `err` from creating the application state for `state_dir`: a directory
// or file the agent may not read or write there becomes a configuration
// error naming the options and the owner of the directory; anything else
// (the service's API unreachable, say) is returned unchanged.
Error ExplainStateError(const Error& err, const std::string& state_dir);

}  // namespace quorvel::frame
