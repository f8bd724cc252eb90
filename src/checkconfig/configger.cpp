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
  // The lock is already released here; the local cfg keeps the snapshot alive while its pointer is
  // copied.
  return cfg ? cfg->MQTTConfig : nullptr;
}

std::shared_ptr<const MQTTConfig> Configger::WaitForMQTTConfig(const Context& ctx) const {
  // Registered before the lock is taken: the callback runs at once when ctx
  // is already done, and it takes the lock itself.
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(wait_mu_);
    updated_.notify_all();
  });
  std::unique_lock lock(wait_mu_);
  for (;;) {
    // Read under wait_mu_: an update notifies under it too, so none can land
    // between this look and the wait.
    if (std::shared_ptr<const MQTTConfig> mqtt = GetMQTTConfig()) return mqtt;
    if (ctx.Done()) return nullptr;
    updated_.wait(lock);
  }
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
  lock.unlock();
  std::lock_guard wait_lock(wait_mu_);
  updated_.notify_all();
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
  lock.unlock();
  std::lock_guard wait_lock(wait_mu_);
  updated_.notify_all();
}

}  // namespace quorvel::checkconfig
