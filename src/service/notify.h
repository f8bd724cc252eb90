// Talking to the service manager: readiness, status lines, stopping and
// watchdog pings go to the socket named by $NOTIFY_SOCKET (libsystemd's
// sd_notify), and the watchdog interval comes from $WATCHDOG_USEC. Without
// those variables (a command run by hand) every call does nothing.
//
// Free functions; safe from any thread. The environment is read at every
// call, so a test points them at a socket of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::service {

// Sends `state` ("READY=1", "STATUS=...", newline-separated assignments).
// False when no service manager listens or the datagram could not be sent.
bool Notify(std::string_view state);

// The interval within which the service manager expects "WATCHDOG=1", when
// it asked this process for pings.
std::optional<std::chrono::microseconds> WatchdogInterval();

// A status line fit for one STATUS= assignment: newlines become spaces.
std::string StatusAssignment(std::string_view text);

}  // namespace quorvel::service
