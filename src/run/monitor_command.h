// MonitorCommand is the agent's main command, `monitor`: it prepares a run
// (logger, metrics registry, configuration manager, readiness waits, RPC
// client) and then runs one monitoring loop per IP protocol side by side
// until the process is told to stop or a loop fails. `Once` does one pass of
// work per protocol; `SanityOnly` only runs the local clock check.
//
// The process frame builds MonitorInputs from its root options and calls
// Run with the root context; this library does not depend on the frame.
// One MonitorCommand per invocation; Run is called once, from one thread.
// Every task it starts is joined before Run returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/auth_provider.h"
#include "api/client.h"
#include "api/monitor_service.h"
#include "checkconfig/configger.h"
#include "common/depenv.h"
#include "common/logger.h"
#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "metrics/registry.h"
#include "mqtt/mqclient.h"
#include "run/batch.h"
#include "run/local_check.h"
#include "state/app_config.h"
#include "telemetry/sdk.h"

namespace quorvel::run {

// What the monitor command takes from the root options.
struct MonitorInputs {
  std::shared_ptr<state::AppConfig> Config;
  depenv::DeploymentEnvironment DeployEnv = depenv::DeploymentEnvironment::kUndefined;
  bool IPv4 = true;
  bool IPv6 = true;
  bool Once = false;        // --once
  bool SanityOnly = false;  // --sanity-only
};

using NewAPIClientFunc = std::function<Result<api::APIClient>(const Context& ctx, const std::string& tls_name,
                                                              std::shared_ptr<api::AuthProvider> auth)>;

using InitTracingFunc = std::function<Result<telemetry::TpShutdownFunc>(
    const Context& ctx, depenv::DeploymentEnvironment env, std::shared_ptr<api::AuthProvider> auth)>;

// Replaceable parts of a run, for tests. Null members take the real ones.
struct RunDeps {
  Clock* clock = nullptr;              // backoff, fetch and local-check waits
  std::function<double()> random;      // backoff jitter, values in [0, 1)
  NewLocalCheckFunc new_local_check;   // ntp::LocalOK
  NewAPIClientFunc new_client;         // api::Client
  InitTracingFunc init_tracing;        // telemetry::InitTracing
  BatchDeps batch;                     // CheckHost, traceroute
  mqtt::MQTTDeps mqtt;                 // on-demand checks, will delay; its clock defaults to `clock`
};

// Pacing of batch attempts.
inline constexpr std::chrono::seconds kBatchInitialInterval{3};
inline constexpr double kBatchMultiplier = 1.5;
inline constexpr double kBatchRandomizationFactor = 0.3;
inline constexpr std::chrono::minutes kBatchMaxInterval{2};
inline constexpr std::chrono::minutes kBatchMaxElapsedTime{15};
ExponentialBackoff::Settings BatchBackoffSettings();

// How often the MQTT task looks for MQTT settings before it starts.
inline constexpr std::chrono::seconds kMQTTConfigPoll{3};

// Configuration fetching.
inline constexpr std::chrono::seconds kConfigRequestTimeout{35};
inline constexpr std::chrono::hours kConfigRefresh{1};
inline constexpr std::chrono::seconds kConfigErrorStep{10};     // times the error count, before base checks
inline constexpr std::chrono::minutes kConfigErrorMaxWait{20};  // cap before, fixed wait after

// The error of a batch attempt that found no servers, so that the backoff
// paces the polling for new work: "no work".
const Error& ErrNoWork();

class MonitorCommand {
 public:
  explicit MonitorCommand(RunDeps deps = {}) : deps_(std::move(deps)) {}

  bool Once = false;
  bool SanityOnly = false;

  // Null when the run ended without error, also after a termination signal
  // (the cancellation of `ctx`); else the error that ended it. Takes Once
  // and SanityOnly from `in`.
  Error Run(const Context& ctx, const MonitorInputs& in);

  // The per-protocol loop for `setting` (which has an address): keeps the
  // protocol's checking configuration current, waits for a trustworthy
  // local clock and works through batches. Null, or "health check failed"
  // in sanity-only mode.
  Error runMonitor(const Context& ctx, const state::IPConfig& setting,
                   std::shared_ptr<const api::MonitorServiceClient> client, checkconfig::ConfigUpdater& shared,
                   metrics::Registry registry, state::AppConfig& app);

 private:
  Error protocolTask(const Context& ctx, const std::string& label, state::IPConfig setting,
                     std::shared_ptr<const api::MonitorServiceClient> client, checkconfig::ConfigUpdater& shared,
                     metrics::Registry registry, state::AppConfig& app);

  RunDeps deps_;
};

// Fetches the protocol's checking configuration (one GetConfig call bounded
// by kConfigRequestTimeout on `clock`). `status` is not used.
Result<monitor::v2::GetConfigResponse> fetchConfig(const Context& ctx, const state::MonitorsStatus& status,
                                                   const std::optional<IPAddress>& ip,
                                                   const api::MonitorServiceClient& client,
                                                   const log::Logger& logger, Clock& clock);

// True when the protocol of `setting` is live or becomes live; false when
// `ctx` ends first. REQUIRES: setting has an address.
bool waitForProtocolActivation(const Context& ctx, const state::IPConfig& setting, state::AppConfig& app,
                               const log::Logger& logger);

// A copy of `config` fit for a log line: the broker token is masked.
monitor::v2::GetConfigResponse RedactedConfig(const monitor::v2::GetConfigResponse& config);

}  // namespace quorvel::run
