/*
 * Wraps libsystemd's notification calls; the 0 passed to both leaves the environment variables
 * set, so later calls can still read them.
 */
#include "service/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace quorvel::service {

bool Notify(std::string_view state) {
  // sd_notify needs a terminated string, which a string_view does not promise.
  const std::string text(state);
  return ::sd_notify(0, text.c_str()) > 0;
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

std::string StatusAssignment(std::string_view text) {
  std::string out = "STATUS=";
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace quorvel::service
