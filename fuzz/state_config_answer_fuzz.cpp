// Fuzzes the decoding and address validation of the HTTP API's monitor
// configuration answer: no input may crash them, and validated addresses
// always belong to their protocol.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/monitor_status_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = quorvel::state::DecodeMonitorStatusConfig(input);
  if (!config.ok()) return 0;
  auto addresses = quorvel::state::ValidateMonitorAddresses(*config);
  if (!addresses.ok()) return 0;
  if (addresses->IPv4.IP && !addresses->IPv4.IP->Is4()) std::abort();
  if (addresses->IPv6.IP && !addresses->IPv6.IP->Is6()) std::abort();
  return 0;
}
