// MonitorLoop is the monitor's work for one IP protocol: it keeps the
// protocol's checking configuration current (a fetch task of its own), waits
// until the first configuration with base checks has arrived and the local
// clock can be trusted, and then works through server batches under an
// exponential backoff until its context ends. In once mode it returns after
// one pass of work, in sanity-only mode after one local clock check.
//
// MonitorCommand makes one MonitorLoop per protocol task and calls Run once,
// from that task's thread. The loop owns the protocol's configuration
// holders, the start gate and the local clock check; the API client, the
// shared configuration holder, the application state and the clock are the
// run's and must outlive the loop. Run starts the fetch task on a thread of
// its own and joins it before it returns; everything the two share is
// internally locked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "api/monitor_service.h"
#include "checkconfig/configger.h"
#include "common/logger.h"
#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "metrics/registry.h"
#include "run/batch.h"
#include "run/local_check.h"
#include "run/start_gate.h"
#include "service/liveness.h"
#include "service/run_status.h"
#include "state/app_config.h"

namespace quorvel::run {

// Pacing of batch attempts.
inline constexpr std::chrono::seconds kBatchInitialInterval{3};
inline constexpr double kBatchMultiplier = 1.5;
inline constexpr double kBatchRandomizationFactor = 0.3;
inline constexpr std::chrono::minutes kBatchMaxInterval{2};
inline constexpr std::chrono::minutes kBatchMaxElapsedTime{15};
ExponentialBackoff::Settings BatchBackoffSettings();

// How long a once or sanity-only pass waits for its first configuration
// with base checks (the monitor API down, a certificate being replaced)
// before it ends with an error: a one-pass run must end.
inline constexpr std::chrono::minutes kSinglePassConfigLimit{2};

// Configuration fetching.
inline constexpr std::chrono::seconds kConfigRequestTimeout{35};
inline constexpr std::chrono::hours kConfigRefresh{1};
inline constexpr std::chrono::seconds kConfigErrorStep{10};     // times the error count, before base checks
inline constexpr std::chrono::minutes kConfigErrorMaxWait{20};  // cap before, fixed wait after

// The longest one batch attempt may take (the local clock check, the
// batch's request, its measurements and its submission) before the loop
// counts as wedged and the watchdog pings stop.
inline constexpr std::chrono::minutes kAttemptProgressBound{10};
// Added to every promised wait: a late wake-up is not a wedged loop.
inline constexpr std::chrono::seconds kProgressSlack{30};

// An orderly stop takes no new batch, but the batch under way may finish:
// its checks get kStopMeasureGrace after the stop, its submission as much
// again. Both together stay well inside the service manager's stop time-out
// (30 s), which also covers the MQTT and telemetry shutdown.
inline constexpr std::chrono::seconds kStopMeasureGrace{8};
inline constexpr std::chrono::seconds kStopSubmitGrace{8};

// The error of a batch attempt that found no servers, so that the backoff
// paces the polling for new work: "no work".
const Error& ErrNoWork();

// A copy of `config` fit for a log line: the broker token is masked.
monitor::v2::GetConfigResponse RedactedConfig(const monitor::v2::GetConfigResponse& config);

// What the loop talks to besides the run's shared objects. Null members
// take the real ones.
struct LoopDeps {
  Clock* clock = nullptr;              // RealClock(): fetch, backoff and local-check waits, the request deadline
  std::function<double()> random;      // backoff jitter, values in [0, 1)
  NewLocalCheckFunc new_local_check;   // ntp::LocalOK on `clock`
  BatchDeps batch;                     // CheckHost, traceroute
  // Where the loop reports what it does and proves its progress; null:
  // nowhere. Both must outlive the loop.
  service::RunStatus* status = nullptr;
  service::Liveness* liveness = nullptr;
};

struct LoopMode {
  bool once = false;         // one pass of work, then return
  bool sanity_only = false;  // only the local clock check, then return
};

class MonitorLoop {
 public:
  // `setting` has an address. `logger` is the protocol task's; the loop adds
  // `monitor_ip` to it. `client`, `shared`, `app` and the clock in `deps`
  // must outlive the loop.
  MonitorLoop(const state::IPConfig& setting, std::shared_ptr<const api::MonitorServiceClient> client,
              checkconfig::ConfigUpdater& shared, state::AppConfig& app, metrics::Registry registry,
              const log::Logger& logger, LoopMode mode = {}, LoopDeps deps = {});
  MonitorLoop(const MonitorLoop&) = delete;
  MonitorLoop& operator=(const MonitorLoop&) = delete;

  // Null when the loop ended (its context, or the end of a once or
  // sanity-only pass); "health check failed" when the sanity-only check
  // fails; "no batch submitted: <last error>" when every batch attempt of
  // a once pass failed until the backoff gave up; "no configuration with
  // base checks after 2m0s: <last error>" when a once or sanity-only pass
  // got none within kSinglePassConfigLimit. Called once.
  Error Run(const Context& ctx);

  // One GetConfig call for the protocol's address, bounded by
  // kConfigRequestTimeout on the loop's clock; "not configured" without a
  // valid address. Failures are logged.
  Result<monitor::v2::GetConfigResponse> fetchConfig(const Context& ctx) const;

  // True when the protocol is live or becomes live; false when `ctx` ends
  // first.
  bool waitForProtocolActivation(const Context& ctx) const;

 private:
  // The fetch task's body: fetches at once, then hourly, sooner after a
  // change of the monitor's data, and retried after failures (quickly while
  // no base checks have arrived). Every answer goes to the shared and both
  // protocol holders. Releases the gate with the first configuration that
  // has base checks, or when `ctx` ends without one.
  void ConfigFetchTask(const Context& ctx);
  // How long the fetch task waits after a failure.
  static Clock::Duration FetchErrorWait(int errors, bool waiting_for_base_checks);

  // Sanity-only mode: the local clock check's verdict as the loop's result.
  Error RunSanityCheck(const Context& ctx);
  // Activation wait, then batch attempts under a fresh backoff, until ctx
  // ends (or after one pass in once mode, failing when that pass's
  // backoff gave up).
  Error RunBatches(const Context& ctx);
  // One attempt under the backoff: the local clock check, then a batch.
  // ErrNoWork() for an empty batch outside once mode.
  Result<int> BatchAttempt(const Context& ctx);
  // One batch, measured and submitted on contexts of its own that an
  // orderly stop (the end of `ctx`) ends only after their grace.
  Result<int> MeasureBatch(const Context& ctx);
  // Replaces the local clock check when the fetched configuration changed
  // what it was built from.
  void RefreshLocalCheck();
  std::unique_ptr<LocalClockCheck> NewLocalCheck();
  // Changes this protocol's entry of the run status, when there is one.
  void Report(const std::function<void(service::ProtocolStatus&)>& change) const;

  const state::IPConfig setting_;
  const IPAddress ip_;
  const std::string label_;  // "v4", "v6"
  // The run's client behind one that reports each submission's outcome.
  const std::shared_ptr<const api::MonitorServiceClient> client_;
  checkconfig::ConfigUpdater& shared_;
  state::AppConfig& app_;
  const metrics::Registry registry_;
  // Not stored in the context: batch processing logs without monitor_ip.
  const log::Logger logger_;
  const LoopMode mode_;
  const LoopDeps deps_;
  Clock& clock_;

  // The server checks read `protocol_config_`, which batches may update too.
  // The local clock check reads `local_check_config_`, fed only by the
  // configuration fetch: a batch's configuration (which may lack the base
  // checks or our address) never changes the reference servers or their
  // address family.
  checkconfig::Configger protocol_config_;
  checkconfig::Configger local_check_config_;
  StartGate gate_;
  // The fetch task's last failure; empty after an answer.
  mutable std::mutex fetch_error_mu_;
  Error fetch_error_;  // guarded by fetch_error_mu_

  // Run's thread and the fetch task's; detached without a Liveness.
  service::Heartbeat loop_beat_;
  service::Heartbeat fetch_beat_;

  // Run's thread only.
  std::unique_ptr<LocalClockCheck> local_check_;
  std::shared_ptr<const checkconfig::Config> local_check_inputs_;
};

}  // namespace quorvel::run
