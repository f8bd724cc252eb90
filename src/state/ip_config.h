// The monitor's per-protocol setting as the service assigns it: the status
// text (MonitorsStatus) and the address (IPConfig), and the conversion of a
// database value into a status.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/ip_address.h"

namespace quorvel::state {

// The monitor's per-protocol status as the service reports it. "active" and
// "testing" mean live; any other text (empty included) means not live.
using MonitorsStatus = std::string;

// A database value as handed to ScanMonitorsStatus.
using ScanValue = std::variant<std::monostate, std::string, std::vector<uint8_t>, int64_t,
                               double, bool>;
// Text and byte strings become the status; anything else fails with
// "unsupported scan type for MonitorsStatus: <type>".
Result<MonitorsStatus> ScanMonitorsStatus(const ScanValue& value);

struct IPConfig {
  MonitorsStatus Status;
  // Absent when the service gave no address. Present but invalid when a state
  // file held "" (never live).
  std::optional<IPAddress> IP;

  // A valid address and the status exactly "active" or "testing".
  bool IsLive() const;
  friend bool operator==(const IPConfig&, const IPConfig&) = default;
};

}  // namespace quorvel::state
