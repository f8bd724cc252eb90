// MonitorCommand is the agent's main command, `monitor`: it prepares a run
// (logger, metrics registry, configuration manager, readiness waits, RPC
// client) and then runs one monitoring loop per IP protocol (MonitorLoop,
// monitor_loop.h) and the MQTT client side by side until the process is told
// to stop or a task fails. `Once` does one pass of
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
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"
#include "metrics/registry.h"
#include "ondemand/mqclient.h"
#include "run/batch.h"
#include "run/local_check.h"
#include "run/monitor_loop.h"
#include "service/liveness.h"
#include "service/run_status.h"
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
  // Where the local metrics endpoint listens (MetricsAddress()); empty: off.
  std::string MetricsAddress;
};

// The variable that switches the local metrics endpoint on: a port alone
// listens on loopback ("9464" is 127.0.0.1:9464), "ADDRESS:PORT" where told
// ("[::1]:9464", "0.0.0.0:9464").
inline constexpr char kMetricsAddressVariable[] = "MONITOR_METRICS_ADDRESS";
// The listen address that `value` of kMetricsAddressVariable asks for;
// empty when it is empty.
std::string MetricsListenAddress(const std::string& value);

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

// How long `--once` and `--sanity-only` wait for an API key, a certificate
// and an active protocol before they give up with an error that says which
// is missing: a one-pass diagnostic must end.
inline constexpr std::chrono::minutes kSinglePassReadyLimit{2};

class MonitorCommand {
 public:
  explicit MonitorCommand(RunDeps deps = {}) : deps_(std::move(deps)) {}

  bool Once = false;
  bool SanityOnly = false;

  // Null when the run ended without error, also after a termination signal
  // (the cancellation of `ctx`); else the error that ended it. Takes Once
  // and SanityOnly from `in`.
  Error Run(const Context& ctx, const MonitorInputs& in);

  // The per-protocol loop for `setting` (which has an address), run by a
  // MonitorLoop (monitor_loop.h) with this command's modes and parts. Null,
  // or "health check failed" in sanity-only mode.
  Error runMonitor(const Context& ctx, const state::IPConfig& setting,
                   std::shared_ptr<const api::MonitorServiceClient> client, checkconfig::ConfigUpdater& shared,
                   metrics::Registry registry, state::AppConfig& app, service::RunStatus* status = nullptr,
                   service::Liveness* liveness = nullptr);

 private:
  // The start-up steps of Run, in order. Each returns false (or an Error)
  // when the run ends there.
  Result<bool> WaitForLive(const Context& ctx, state::AppConfig& app, const log::Logger& logger) const;
  // What a single pass reports when it was not ready within its limit.
  Error NotReadyError(const state::AppConfig& app) const;
  bool WaitForCertificates(const Context& ctx, state::AppConfig& app, const log::Logger& logger) const;
  telemetry::TpShutdownFunc StartTracing(const Context& ctx, const MonitorInputs& in, const log::Logger& logger) const;

  // What the protocol and MQTT tasks share; lives in Run until the group
  // has ended.
  struct TaskParts {
    std::shared_ptr<state::AppConfig> app;
    std::shared_ptr<const api::MonitorServiceClient> client;
    checkconfig::Configger& shared_config;  // the protocol loops store into it, the MQTT task reads it
    metrics::Registry registry;             // holds the build information
    metrics::Registry run_registry;         // a fresh one in once and sanity-only mode
    log::Logger logger;
    service::RunStatus& status;
    service::Liveness& liveness;
  };
  // Adds a task per enabled protocol and the MQTT task to `group`.
  void StartTasks(TaskGroup& group, const MonitorInputs& in, const TaskParts& parts);
  Error ProtocolTask(const Context& ctx, const std::string& label, state::IPConfig setting, const TaskParts& parts);
  // Waits until `setting`'s protocol is live (re-read from `app` on every
  // change); nullopt when `ctx` ends first.
  std::optional<state::IPConfig> WaitUntilProtocolLive(const Context& ctx, state::IPConfig setting, bool v4,
                                                       state::AppConfig& app, const log::Logger& logger) const;
  Error MQTTTask(const Context& ctx, const TaskParts& parts);

  Clock& RunClock() const { return deps_.clock ? *deps_.clock : RealClock(); }

  RunDeps deps_;
};

}  // namespace quorvel::run
