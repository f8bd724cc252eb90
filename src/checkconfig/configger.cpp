#include "checkconfig/configger.h"

#include <mutex>

#include "messages/ip.h"

namespace quorvel::checkconfig {
namespace {

// The MQTT settings of a message of either service generation.
template <typename SettingsMessage>
std::shared_ptr<const MQTTConfig> MQTTSettings(const SettingsMessage& m) {
  auto mqtt = std::make_shared<MQTTConfig>();
  mqtt->Host = m.host();
  mqtt->Port = m.port();
  mqtt->JWT = m.jwt();
  mqtt->Prefix = m.prefix();
  return mqtt;
}

}  // namespace

std::shared_ptr<const Config> Configger::GetConfig() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

std::shared_ptr<const MQTTConfig> Configger::GetMQTTConfig() const {
  std::shared_ptr<const Config> cfg = GetConfig();
  return cfg ? cfg->MQTTConfig : nullptr;
}

Clock::WallTime Configger::LastSet() const {
  std::shared_lock lock(mu_);
  return last_set_;
}

void Configger::SetConfigFromApi(const monitor::v2::GetConfigResponse& response) {
  SetConfigFromMessage(response);
}

void Configger::SetMQTTConfigFromApi(const monitor::v2::MQTTConfig& settings) {
  std::shared_ptr<const MQTTConfig> mqtt = MQTTSettings(settings);
  std::unique_lock lock(mu_);
  last_set_ = clock_.WallNow();
  auto next = cfg_ ? std::make_shared<Config>(*cfg_) : std::make_shared<Config>();
  next->MQTTConfig = std::move(mqtt);
  cfg_ = std::move(next);
}

// Written once for every message generation with the same configuration
// fields (samples, ip_bytes, ip_nat_bytes, base_checks, mqtt_config).
template <typename ConfigMessage>
void Configger::SetConfigFromMessage(const ConfigMessage& message) {
  auto next = std::make_shared<Config>();
  next->Samples = message.samples();
  next->IP = messages::bytesToIP(message.ip_bytes());
  next->IPNat = messages::bytesToIP(message.ip_nat_bytes());
  next->BaseChecks.reserve(message.base_checks_size());
  for (const std::string& check : message.base_checks()) next->BaseChecks.push_back(check);
  if (message.has_mqtt_config()) next->MQTTConfig = MQTTSettings(message.mqtt_config());

  std::unique_lock lock(mu_);
  last_set_ = clock_.WallNow();
  // MQTT settings survive updates that carry none.
  if (!next->MQTTConfig && cfg_) next->MQTTConfig = cfg_->MQTTConfig;
  cfg_ = std::move(next);
}

}  // namespace quorvel::checkconfig
