// Config is the checking configuration of one protocol as the monitor API
// sends it: samples per server check, the monitor's own address (and the local
// one behind NAT), the base-check servers of the local clock check and the
// MQTT settings.
//
// Configger (configger.h) builds one Config per update and publishes it as an
// immutable snapshot (std::shared_ptr<const Config>); nobody modifies a Config
// after that, so any number of threads may read a snapshot without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ip_address.h"
#include "monitor/v2/monitor_manager.pb.h"

namespace quorvel::checkconfig {

struct MQTTConfig {
  std::string Host;
  int32_t Port = 0;
  // Bearer token for the broker, as received. A secret: never log it.
  std::string JWT;
  std::string Prefix;

  // Back into the message form (host and prefix as their bytes).
  monitor::v2::MQTTConfig ApiConfig() const;
};

struct Config {
  int32_t Samples = 0;
  // An address that is !IsValid() means "absent". A configuration from the
  // API always carries a valid one: an empty field reads as "::".
  IPAddress IP;
  IPAddress IPNat;
  // Names or addresses of the local clock check's reference servers, in the
  // order received.
  std::vector<std::string> BaseChecks;
  // Null until the service has sent MQTT settings; kept across updates that
  // carry none.
  std::shared_ptr<const checkconfig::MQTTConfig> MQTTConfig;
};

}  // namespace quorvel::checkconfig
