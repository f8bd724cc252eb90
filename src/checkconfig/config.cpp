/*
 * Copies the four MQTT settings, the JWT included, into a fresh protobuf message.
 */
#include "checkconfig/config.h"

namespace quorvel::checkconfig {

monitor::v2::MQTTConfig MQTTConfig::ApiConfig() const {
  monitor::v2::MQTTConfig m;
  m.set_host(Host);
  m.set_port(Port);
  m.set_jwt(JWT);
  m.set_prefix(Prefix);
  return m;
}

}  // namespace quorvel::checkconfig
