// Configger holds the latest checking configuration of one protocol (or the
// one shared by both protocol loops). Readers get an immutable snapshot and
// never wait for anything but a running update; updates replace the snapshot
// under the exclusive lock. Safe for concurrent use.
//
// Other code receives it through the narrow role interfaces below rather than
// the concrete type. The holder is owned by the monitor run (or the command)
// that creates it; the snapshots it hands out may outlive it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "checkconfig/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "monitor/v2/monitor_manager.pb.h"

namespace quorvel::checkconfig {

// The MQTT settings, for the broker connection set-up.
class MQConfigger {
 public:
  virtual ~MQConfigger() = default;
  // Null when there is no configuration yet or it has no MQTT settings.
  virtual std::shared_ptr<const MQTTConfig> GetMQTTConfig() const = 0;
};

// Read access: the local clock check, the MQTT client, on-demand checks.
class ConfigGetter : public virtual MQConfigger {
 public:
  // Null before the first update. The snapshot must not be modified.
  virtual std::shared_ptr<const Config> GetConfig() const = 0;
};

// Write access: the per-protocol monitor loop.
class ConfigUpdater {
 public:
  virtual ~ConfigUpdater() = default;
  // Replaces the configuration from the API's GetConfig answer.
  virtual void SetConfigFromApi(const monitor::v2::GetConfigResponse& response) = 0;
  // Replaces only the MQTT settings; the rest of the configuration stays
  // (before the first update there is no rest: only the settings are held).
  virtual void SetMQTTConfigFromApi(const monitor::v2::MQTTConfig& settings) = 0;
};

// Both: batch processing.
class ConfigProvider : public virtual ConfigGetter, public virtual ConfigUpdater {};

class Configger final : public ConfigProvider {
 public:
  // `clock` stamps LastSet(); it must outlive the holder.
  explicit Configger(Clock& clock = RealClock()) : clock_(clock) {}
  Configger(const Configger&) = delete;
  Configger& operator=(const Configger&) = delete;

  std::shared_ptr<const Config> GetConfig() const override;
  std::shared_ptr<const MQTTConfig> GetMQTTConfig() const override;
  void SetConfigFromApi(const monitor::v2::GetConfigResponse& response) override;
  void SetMQTTConfigFromApi(const monitor::v2::MQTTConfig& settings) override;
  // Blocks until an update has brought MQTT settings and returns them, or
  // returns null once ctx ends; wakes for updates only, keeps no timer.
  std::shared_ptr<const MQTTConfig> WaitForMQTTConfig(const Context& ctx) const;

  // Wall time of the last update; the epoch before the first one.
  Clock::WallTime LastSet() const;

 private:
  template <typename ConfigMessage>
  void SetConfigFromMessage(const ConfigMessage& message);

  Clock& clock_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> cfg_;
  Clock::WallTime last_set_{};
  // Wakes WaitForMQTTConfig after each update (and at its context's end).
  mutable std::mutex wait_mu_;
  mutable std::condition_variable updated_;
};

}  // namespace quorvel::checkconfig
