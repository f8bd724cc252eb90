// The rule for the base URLs that carry the monitor's credentials (the API
// key of the configuration fetch and the registration, the client
// certificate and key of the monitor API): TLS, so that a typo in a
// variable never sends them in the clear. Plain http:// is accepted only
// for a loopback host (127.0.0.0/8, ::1, localhost), for local testing.
//
// A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvel::api {

// Fails for an http:// URL whose host is not a loopback host, naming
// `variable` (where the URL came from) in the error. Other URLs pass: a
// URL that does not parse fails later where it is used, as before.
Error RequireTLSUnlessLoopback(std::string_view variable, const std::string& url);

}  // namespace quorvel::api
