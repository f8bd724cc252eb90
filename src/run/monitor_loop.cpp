// The per-protocol monitor loop: the configuration-fetch task, the start
// gate, the local clock check and the backoff over batch attempts.
#include <algorithm>
#include <system_error>
#include <thread>

#include "core/system_error.h"
#include "messages/ip.h"
#include "run/monitor_command.h"
#include "run/start_gate.h"

namespace quorvel::run {

namespace v2 = monitor::v2;

const Error& ErrNoWork() {
  static const Error err = Error::New("no work");
  return err;
}

ExponentialBackoff::Settings BatchBackoffSettings() {
  ExponentialBackoff::Settings settings;
  settings.initial_interval = kBatchInitialInterval;
  settings.multiplier = kBatchMultiplier;
  settings.randomization_factor = kBatchRandomizationFactor;
  settings.max_interval = kBatchMaxInterval;
  settings.max_elapsed_time = kBatchMaxElapsedTime;
  return settings;
}

v2::GetConfigResponse RedactedConfig(const v2::GetConfigResponse& config) {
  v2::GetConfigResponse copy = config;
  if (copy.has_mqtt_config() && !copy.mqtt_config().jwt().empty()) {
    copy.mutable_mqtt_config()->set_jwt("***");
  }
  return copy;
}

namespace {

// The client's TLS errors for an expired certificate: the service's
// certificate failing our verification, or the service rejecting ours.
bool IsExpiredCertificateError(const std::string& text) {
  return text.find("tls: expired certificate") != std::string::npos ||
         text.find("certificate has expired") != std::string::npos ||
         text.find("alert certificate expired") != std::string::npos;
}

// What the local clock check was built from; a checker keeps the
// configuration it was created with.
bool SameLocalCheckInputs(const checkconfig::Config& a, const checkconfig::Config& b) {
  return a.BaseChecks == b.BaseChecks && a.IP == b.IP && a.IPNat == b.IPNat && a.Samples == b.Samples;
}

// Keeps the protocol's checking configuration current until `ctx` ends:
// fetched at once, then hourly, sooner after a change of the monitor's data,
// and retried after failures (quickly while the loop still waits for base
// checks). Every answer goes to `shared`, `protocol` and `local_check`.
// Releases `gate` with the first configuration that has base checks, or
// when it ends without one.
void configFetchTask(const Context& ctx, const state::IPConfig& setting, const api::MonitorServiceClient& client,
                     checkconfig::ConfigUpdater& shared, checkconfig::ConfigUpdater& protocol,
                     checkconfig::ConfigUpdater& local_check, StartGate& gate, state::AppConfig& app,
                     const log::Logger& logger, Clock& clock) {
  int errors = 0;
  bool waiting_for_base_checks = true;
  const std::string ip_text = setting.IP ? setting.IP->String() : std::string();
  for (;;) {
    state::ConfigChangeWaiter waiter = app.WaitForConfigChange(ctx);
    if (waiting_for_base_checks) {
      logger.Info("getting client configuration with BaseChecks for LocalOK", {{"errors", errors}});
    }
    logger.Warn("ipc", {{"ip", ip_text}});

    Clock::Duration wait;
    auto config = fetchConfig(ctx, setting.Status, setting.IP, client, logger, clock);
    if (!config.ok()) {
      logger.Warn("fetching config", {{"err", config.error()}, {"monitor_ip", ip_text}});
      ++errors;
      if (waiting_for_base_checks) {
        wait = std::min<Clock::Duration>(errors * kConfigErrorStep, kConfigErrorMaxWait);
      } else {
        wait = kConfigErrorMaxWait;
      }
    } else {
      logger.Debug("client config", {{"cfg", RedactedConfig(*config).ShortDebugString()}});
      shared.SetConfigFromApi(*config);
      protocol.SetConfigFromApi(*config);
      local_check.SetConfigFromApi(*config);
      if (waiting_for_base_checks) {
        if (config->base_checks_size() > 0) {
          logger.Info("received valid configuration with BaseChecks, LocalOK can be initialized",
                      {{"basecheck_count", config->base_checks_size()}});
          gate.Release();
          waiting_for_base_checks = false;
        } else {
          logger.Warn("configuration received but no BaseChecks available, waiting for complete config");
        }
      }
      wait = kConfigRefresh;
    }

    // The waiter's context ends on a change notification and with ctx.
    Error woke = clock.Sleep(waiter.context(), wait);
    if (ctx.Done()) {
      waiter.Cancel();
      break;
    }
    if (woke) {
      logger.Info("HTTP config changed, triggering immediate gRPC config fetch");
      continue;
    }
    waiter.Cancel();
  }
  gate.Release();
}

}  // namespace

Result<v2::GetConfigResponse> fetchConfig(const Context& ctx, const state::MonitorsStatus& /*status*/,
                                          const std::optional<IPAddress>& ip,
                                          const api::MonitorServiceClient& client, const log::Logger& logger,
                                          Clock& clock) {
  auto [request_ctx, cancel] = WithTimeout(ctx, kConfigRequestTimeout, clock);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (!ip || !ip->IsValid()) {
    logger.Error("not configured");
    return Error::New("not configured");
  }
  api::Request<v2::GetConfigRequest> request;
  request.msg.set_mon_id(ip->String());
  auto response = client.GetConfig(request_ctx, request);
  if (response.ok()) return std::move(response->msg);

  const Error& err = response.error();
  if (IsExpiredCertificateError(err.message())) {
    logger.Error("TLS certificate error - check server certificate validity",
                 {{"err", err}, {"monitor_ip", ip->String()}});
  } else {
    logger.Error("could not get config, http error", {{"err", err}, {"monitor_ip", ip->String()}});
  }
  return err;
}

bool waitForProtocolActivation(const Context& ctx, const state::IPConfig& setting, state::AppConfig& app,
                               const log::Logger& logger) {
  const bool v4 = setting.IP && setting.IP->Is4();
  auto current = [&] { return v4 ? app.IPv4() : app.IPv6(); };
  // Each waiter is registered before the status is read, so an activation
  // that lands between the read and the wait still wakes it.
  state::ConfigChangeWaiter waiter = app.WaitForConfigChange(ctx);
  if (current().IsLive()) {
    waiter.Cancel();
    logger.Debug("protocol is already active");
    return true;
  }
  logger.Info("protocol is inactive, waiting for activation");
  for (;;) {
    waiter.context().Wait();
    if (ctx.Done()) {
      waiter.Cancel();
      logger.Debug("context cancelled while waiting for activation");
      return false;
    }
    logger.Debug("config changed, checking protocol status");
    waiter = app.WaitForConfigChange(ctx);
    if (current().IsLive()) {
      waiter.Cancel();
      break;
    }
    logger.Debug("protocol still inactive, continuing to wait");
  }
  logger.Info("protocol is now active");
  return true;
}

Error MonitorCommand::runMonitor(const Context& ctx, const state::IPConfig& setting,
                                 std::shared_ptr<const api::MonitorServiceClient> client,
                                 checkconfig::ConfigUpdater& shared, metrics::Registry registry,
                                 state::AppConfig& app) {
  Clock& clock = deps_.clock ? *deps_.clock : RealClock();
  const IPAddress ip = setting.IP.value_or(IPAddress());
  // Not stored in the context: batch processing logs without monitor_ip.
  const log::Logger logger = log::FromContext(ctx).With({{"monitor_ip", ip.String()}});
  logger.Info("starting monitor");

  // The server checks read `protocol_config`, which batches may update too.
  // The local clock check reads `local_check_config`, fed only by the
  // configuration fetch: a batch's configuration (which may lack the base
  // checks or our address) never changes the reference servers or their
  // address family.
  checkconfig::Configger protocol_config(clock);
  checkconfig::Configger local_check_config(clock);
  StartGate gate;

  // The fetch task ends with this loop (in once and sanity-only mode that is
  // before the run's context ends), so it never outlives what it uses.
  auto [fetch_ctx, stop_fetch] = WithCancel(ctx);
  std::thread fetcher;
  try {
    fetcher = std::thread([&, fetch_ctx = fetch_ctx] {
      configFetchTask(fetch_ctx, setting, *client, shared, protocol_config, local_check_config, gate, app, logger,
                      clock);
    });
  } catch (const std::system_error& e) {
    return SystemError("could not start the configuration fetch", e);
  }
  struct StopFetcher {
    CancelFunc& stop;
    std::thread& thread;
    ~StopFetcher() {
      stop();
      thread.join();
    }
  } stop_fetcher{stop_fetch, fetcher};

  gate.Wait(ctx);
  if (ctx.Done()) return Error();

  logger.Debug("setting up localok.NewLocalOK with validated configuration");
  auto new_local_check = [&]() {
    return deps_.new_local_check ? deps_.new_local_check(local_check_config, registry)
                                 : NewLocalOKCheck(local_check_config, registry, clock);
  };
  std::shared_ptr<const checkconfig::Config> local_config = local_check_config.GetConfig();
  std::unique_ptr<LocalClockCheck> local = new_local_check();
  if (!local) {
    // The gate only opens without a configuration when ctx ends (handled
    // above), and a configuration from the API always has an address.
    return Error::New("local clock check: no usable configuration");
  }

  if (SanityOnly) {
    if (!local->Check(ctx)) {
      // Stopped in the middle of the check: no verdict, no failure.
      if (ctx.Done()) return Error();
      logger.Warn("local clock not ok");
      return Error::New("health check failed");
    }
    logger.Info("local clock ok");
    return Error();
  }

  std::function<Result<int>()> attempt = [&]() -> Result<int> {
    if (ctx.Done()) return 0;
    // The service may change the reference servers (or the sample count,
    // or our address) at any refresh; the check must follow.
    if (auto current = local_check_config.GetConfig();
        current && local_config && !SameLocalCheckInputs(*current, *local_config)) {
      if (auto rebuilt = new_local_check()) {
        logger.Info("local clock check configuration changed", {{"basecheck_count", current->BaseChecks.size()}});
        local = std::move(rebuilt);
        local_config = current;
      }
    }
    if (!local->Check(ctx)) {
      auto pause = local->NextCheckIn();
      logger.Info("local clock might not be okay",
                  {{"waiting", std::chrono::round<std::chrono::seconds>(pause)}});
      if (clock.Sleep(ctx, pause)) logger.Debug("localOK context done");
      return 0;
    }
    auto count = doMonitorBatch(ctx, setting.Status, ip, *client, protocol_config, Once, deps_.batch);
    if (!count.ok()) {
      logger.Error("batch processing", {{"err", count.error()}});
      return count.error();
    }
    if (*count > 0) return *count;
    if (Once) return 0;
    return ErrNoWork();
  };

  for (;;) {
    if (!waitForProtocolActivation(ctx, setting, app, logger)) return Error();

    ExponentialBackoff backoff(BatchBackoffSettings(), clock, deps_.random);
    Result<int> result = Retry<int>(ctx, backoff, clock, attempt);
    const int count = result.ok() ? *result : 0;
    if (!result.ok() && !result.error().Is(ErrNoWork())) {
      logger.Error("backoff error", {{"err", result.error()}});
    }
    if (count > 0) logger.Info("batch processing", {{"count", count}});
    if (Once) {
      logger.Info("asked to only run once");
      return Error();
    }
    if (ctx.Done()) return Error();
  }
}

}  // namespace quorvel::run
