// The answer of the HTTP API's monitor configuration endpoint: decoding the
// JSON document (member names in any case, unknown members ignored, only the
// first JSON value read) and validating its addresses into the state
// object's per-protocol records.
//
// Pure functions over plain records; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "state/ip_config.h"

namespace quorvel::state {

struct MonitorStatus {
  std::string Status;
  std::string IP;
};

struct MonitorStatusConfig {
  std::string Name;
  std::string TLSName;
  MonitorStatus IPv4;
  MonitorStatus IPv6;
  struct TLS {
    std::string Key;
    std::string Cert;
  } TLS;
};

Result<MonitorStatusConfig> DecodeMonitorStatusConfig(std::string_view body);

struct ValidatedAddresses {
  IPConfig IPv4;
  IPConfig IPv6;
};
// An empty address text gives no address and an empty status; IPv4 must be a
// plain IPv4 address, IPv6 anything but one (IPv4-mapped and zoned accepted).
Result<ValidatedAddresses> ValidateMonitorAddresses(const MonitorStatusConfig& config);

}  // namespace quorvel::state
