// The `monitor` command: start-up in order, then the task group of the
// protocol loops and the MQTT client.
#include "cmd/monitor_command.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "common/version.h"
#include "core/system_error.h"
#include "core/task_group.h"
#include "core/thread_name.h"
#include "metrics/build_info.h"
#include "metrics/http_exposer.h"
#include "run/engine_watch.h"
#include "service/notify.h"
#include "service/self_metrics.h"
#include "service/service_reporter.h"
#include "service/status_file.h"
#include "telemetry/init_tracing.h"
#include "ondemand/mqclient.h"
#include "telemetry/record_counts.h"

namespace quorvel::run {

namespace {

std::string EnvName(depenv::DeploymentEnvironment env) {
  return env == depenv::DeploymentEnvironment::kUndefined ? std::string() : depenv::String(env);
}

// A batch holds one UDP socket per server at the same time; service
// managers commonly start daemons with a soft limit of 1024 descriptors
// and a far higher hard limit, so take what is allowed.
void RaiseOpenFileLimit(const log::Logger& logger) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger.Debug("could not raise the open file limit", {{"err", SystemErrorText(errno)}});
    return;
  }
  logger.Debug("raised the open file limit", {{"from", static_cast<uint64_t>(before)},
                                              {"to", static_cast<uint64_t>(limit.rlim_cur)}});
}

// Cancelling the run context is the last thing on every way out; the
// shutdown watcher (once started) is joined right after.
class RunFinish {
 public:
  explicit RunFinish(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~RunFinish() {
    cancel_();
    if (watcher_.joinable()) watcher_.join();
  }
  // Logs "shutting down monitor" when `ctx` ends.
  Error StartWatcher(const Context& ctx, const log::Logger& logger, const std::string& tls_name) {
    try {
      watcher_ = std::thread([ctx, logger, tls_name] {
        SetThreadName("stop-watch");
        ctx.Wait();
        logger.Info("shutting down monitor", {{"name", tls_name}});
      });
    } catch (const std::system_error& e) {
      return SystemError("could not start the shutdown watcher", e);
    }
    return Error();
  }

 private:
  CancelFunc cancel_;
  std::thread watcher_;
};

// Shuts tracing down on the way out, when it was started and a certificate
// is present at that moment.
struct TracingShutdown {
  telemetry::TpShutdownFunc shutdown;
  state::AppConfig& app;
  const log::Logger& logger;
  ~TracingShutdown() {
    if (!shutdown || !app.HaveCertificate()) return;
    if (Error err = shutdown(Context::Background())) logger.Warn("Failed to shutdown tracing", {{"err", err}});
  }
};

// What start-up waits for that only the operator or the service can give,
// as the service manager's status line shows it.
std::string WaitingFor(state::AppConfig& app) {
  if (app.APIKey().empty()) return "waiting for registration (no API key: run quorvel-agent setup)";
  if (!app.HaveCertificate()) return "waiting for a client certificate from the service";
  if (!app.IPv4().IsLive() && !app.IPv6().IsLive()) return "waiting for activation by the service";
  return "";
}

// The status file lives in the runtime directory the service manager gave
// ($RUNTIME_DIRECTORY); a monitor run by hand, or a single pass, writes none.
std::string StatusFileFor(const MonitorInputs& in) {
  if (in.Once || in.SanityOnly) return "";
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (runtime == nullptr || *runtime == '\0') return "";
  return service::StatusFilePath(service::RuntimeDirectory(), EnvName(in.DeployEnv));
}

double CertificateExpirySeconds(state::AppConfig& app) {
  const state::CertificateDatesResult dates = app.CertificateDates();
  if (dates.err) return 0;
  return std::chrono::duration<double>(dates.not_after.time_since_epoch()).count();
}

}  // namespace

std::string MetricsListenAddress(const std::string& value) {
  if (value.empty()) return "";
  if (value.find_first_not_of("0123456789") == std::string::npos) return "127.0.0.1:" + value;
  return value;
}

Error MonitorCommand::Run(const Context& parent, const MonitorInputs& in) {
  Once = in.Once;
  SanityOnly = in.SanityOnly;
  if (!in.Config) return Error::New("monitor: no application state");
  state::AppConfig& app = *in.Config;

  auto [own_ctx, cancel_run] = WithCancel(parent);
  RunFinish finish(cancel_run);
  const log::Logger logger = log::FromContext(parent).With({{"env", EnvName(in.DeployEnv)}});
  Context run_ctx = log::NewContext(own_ctx, logger);

  logger.Info("starting quorvel-agent", {{"version", version::Version()}});
  RaiseOpenFileLimit(logger);

  metrics::Registry registry;
  if (Error err = metrics::RegisterMetric("monitor", registry)) {
    logger.Warn("could not register the build information metric", {{"err", err}});
  }

  // What the run reports to the service manager, the status file and the
  // metrics endpoint; stopped (and the file removed) after every task.
  service::RunStatus status;
  status.SetTelemetrySource([] {
    const telemetry::RecordCounts counts = telemetry::ProcessRecordCounts();
    return service::RunStatus::TelemetryCounts{counts.exported, counts.dropped};
  });
  service::Liveness liveness(RunClock());
  WatchEngines(liveness, ntp::ProcessEngines());
  service::ReporterOptions reporter_options;
  reporter_options.clock = deps_.clock;
  reporter_options.status_path = StatusFileFor(in);
  reporter_options.identity = {static_cast<int64_t>(::getpid()), EnvName(in.DeployEnv), version::Version(), {}, {}};
  reporter_options.watchdog = service::WatchdogInterval();
  reporter_options.waiting_for = [&app] { return WaitingFor(app); };
  service::ServiceReporter reporter(status, liveness, std::move(reporter_options), logger);
  if (Error err = reporter.Start()) return err;
  // A termination signal starts an orderly stop.
  CancelRegistration on_stop = parent.OnCancel([&reporter] { reporter.Stopping(); });

  service::SelfMetrics self_metrics(status, [&app] { return CertificateExpirySeconds(app); });
  std::unique_ptr<metrics::HttpExposer> endpoint;
  if (!in.MetricsAddress.empty() && !Once && !SanityOnly) {
    auto started = metrics::HttpExposer::Start(in.MetricsAddress, {registry, self_metrics.registry()},
                                               [&self_metrics] { self_metrics.Refresh(); });
    if (!started.ok()) return Error::Wrap("metrics endpoint", started.error());
    endpoint = std::move(*started);
    logger.Info("serving metrics", {{"address", in.MetricsAddress}, {"port", endpoint->port()}});
  }

  TaskGroup group(run_ctx);
  run_ctx = group.context();

  if (!Once && !SanityOnly) {
    group.Go([&app, &registry, logger](const Context& ctx) -> Error {
      // The internal name says nothing to an operator: a debug record.
      logger.Debug("starting AppConfig manager early for file watching", {{"name", app.TLSName()}});
      return app.Manager(ctx, registry);
    });
  }
  // A single pass runs no manager, but a certificate the service refuses
  // during the pass must still be replaced, or the pass (and every later one,
  // which loads the same pair) cannot reach the monitor API. This group ends
  // with the protocol tasks.
  TaskGroup refusals(run_ctx);
  if (Once || SanityOnly) {
    refusals.Go([&app](const Context& ctx) { return app.ReplaceRefusedCertificates(ctx); });
  }

  {
    // A single pass waits a bounded time; the service waits for as long
    // as it takes.
    const bool single_pass = Once || SanityOnly;
    auto [ready_ctx, stop_ready] = single_pass ? WithTimeout(run_ctx, kSinglePassReadyLimit, RunClock())
                                               : WithCancel(run_ctx);
    Result<bool> live = WaitForLive(ready_ctx, app, logger);
    const bool timed_out = single_pass && ready_ctx.Done() && !run_ctx.Done();
    stop_ready();
    if (timed_out) return NotReadyError(app);
    if (!live.ok()) return live.error();
    if (!*live) return Error();
  }

  // A single pass keeps its metrics apart from the build information.
  metrics::Registry run_registry = (Once || SanityOnly) ? metrics::Registry() : registry;

  if (!WaitForCertificates(run_ctx, app, logger)) return Error();

  // From here on every way out shuts telemetry down before the run context
  // is cancelled.
  TracingShutdown tracing_shutdown{StartTracing(run_ctx, in, logger), app, logger};

  const std::string tls_name = app.TLSName();
  auto api_client = deps_.new_client ? deps_.new_client(run_ctx, tls_name, in.Config)
                                     : api::Client(run_ctx, tls_name, in.Config);
  if (!api_client.ok()) return Error::Wrap("could not setup API", api_client.error());

  if (Error err = finish.StartWatcher(run_ctx, logger, tls_name)) return err;

  checkconfig::Configger shared_config(RunClock());
  const TaskParts parts{in.Config, api_client->client, shared_config, registry, run_registry, logger, status, liveness};
  StartTasks(group, in, parts);
  reporter.Ready();

  Error err = group.Wait();
  refusals.Cancel();
  (void)refusals.Wait();  // ends without error
  if (err) {
    logger.Error("monitor error", {{"err", err}});
    return err;
  }
  return Error();
}

Error MonitorCommand::NotReadyError(const state::AppConfig& app) const {
  std::string missing;
  if (app.APIKey().empty()) {
    missing = "no API key: register with quorvel-agent setup first";
  } else if (!app.HaveCertificate()) {
    missing = "no client certificate: the service issues it once an administrator has activated the monitor";
  } else {
    missing = "no protocol is active: the monitor waits for activation";
  }
  return Error::New("not ready to monitor after " + log::FormatDuration(kSinglePassReadyLimit) + ": " + missing);
}

Result<bool> MonitorCommand::WaitForLive(const Context& ctx, state::AppConfig& app, const log::Logger& logger) const {
  if (Error err = app.WaitUntilLive(ctx)) {
    // A stop during the wait (for the key, the certificate or activation) is
    // an ordinary end of the command, not a failure.
    if (ctx.Done()) {
      logger.Debug("skipping monitor, context done");
      return false;
    }
    return Error::Wrap("waiting for config", err);
  }
  logger.Debug("WaitUntilLive done. continuing work", {{"haveCertificate", app.HaveCertificate()}});

  if (ctx.Done()) {
    logger.Debug("skipping monitor, context done");
    return false;
  }
  return true;
}

bool MonitorCommand::WaitForCertificates(const Context& ctx, state::AppConfig& app, const log::Logger& logger) const {
  logger.Debug("waiting for certificates to be loaded before API setup");
  if (Error err = app.WaitUntilCertificatesLoaded(ctx)) {
    if (ctx.Done()) return false;
    logger.Warn("error waiting for certificates", {{"err", err}});
  }
  return true;
}

telemetry::TpShutdownFunc MonitorCommand::StartTracing(const Context& ctx, const MonitorInputs& in,
                                                       const log::Logger& logger) const {
  auto tracing = deps_.init_tracing ? deps_.init_tracing(ctx, in.DeployEnv, in.Config)
                                    : telemetry::InitTracing(ctx, in.DeployEnv, in.Config, deps_.clock);
  if (!tracing.ok()) {
    logger.Error("tracing error", {{"err", tracing.error()}});
    return nullptr;
  }
  return *tracing;
}

void MonitorCommand::StartTasks(TaskGroup& group, const MonitorInputs& in, const TaskParts& parts) {
  // Both settings are read before either task starts.
  const struct {
    const char* label;
    bool enabled;
    state::IPConfig setting;
    const char* skipped;
  } protocols[] = {{"v4", in.IPv4, parts.app->IPv4(), "skipping IPv4 monitor"},
                   {"v6", in.IPv6, parts.app->IPv6(), "skipping IPv6 monitor"}};
  for (const auto& protocol : protocols) {
    if (!protocol.enabled) {
      parts.logger.Debug(protocol.skipped);
      continue;
    }
    group.Go([this, label = std::string(protocol.label), setting = protocol.setting, &parts](const Context& ctx) {
      SetThreadName("loop-" + label);
      return ProtocolTask(ctx, label, setting, parts);
    });
  }

  // Live checks over MQTT, once a protocol loop has stored MQTT settings
  // in the shared configuration.
  group.Go([this, &parts](const Context& ctx) {
    SetThreadName("mqtt-task");
    return MQTTTask(ctx, parts);
  });
}

Error MonitorCommand::ProtocolTask(const Context& group_ctx, const std::string& label, state::IPConfig setting,
                                   const TaskParts& parts) {
  state::AppConfig& app = *parts.app;
  const log::Logger logger = log::FromContext(group_ctx).With({{"ip_version", label}});
  const Context ctx = log::NewContext(group_ctx, logger);

  if (!setting.IP || !setting.IP->IsValid()) {
    logger.Error("not configured");
    return Error();
  }
  if (!setting.IsLive()) {
    // Without the configuration manager (once and sanity-only mode) nothing
    // would announce an activation, and the command would never return.
    if (Once || SanityOnly) {
      logger.Warn("protocol not active, not waiting for activation in once or sanity-only mode",
                  {{"status", setting.Status}});
      return Error();
    }
    std::optional<state::IPConfig> live = WaitUntilProtocolLive(ctx, setting, label == "v4", app, logger);
    if (!live) return Error();
    setting = *live;
  }

  Error err = runMonitor(ctx, setting, parts.client, parts.shared_config, parts.run_registry, app, &parts.status,
                         &parts.liveness);
  logger.Debug("monitor done", {{"err", err}});
  return err;
}

std::optional<state::IPConfig> MonitorCommand::WaitUntilProtocolLive(const Context& ctx, state::IPConfig setting,
                                                                     bool v4, state::AppConfig& app,
                                                                     const log::Logger& logger) const {
  logger.Info("protocol not active, waiting for activation");
  for (;;) {
    // Registered before the status is read: an activation that lands
    // between the read and the wait still wakes this waiter.
    state::ConfigChangeWaiter waiter = app.WaitForConfigChange(ctx);
    setting = v4 ? app.IPv4() : app.IPv6();
    if (setting.IsLive()) {
      waiter.Cancel();
      break;
    }
    waiter.context().Wait();
    if (ctx.Done()) {
      waiter.Cancel();
      return std::nullopt;
    }
  }
  logger.Info("protocol is now active, starting monitor");
  return setting;
}

Error MonitorCommand::runMonitor(const Context& ctx, const state::IPConfig& setting,
                                 std::shared_ptr<const api::MonitorServiceClient> client,
                                 checkconfig::ConfigUpdater& shared, metrics::Registry registry,
                                 state::AppConfig& app, service::RunStatus* status,
                                 service::Liveness* liveness) {
  LoopDeps loop_deps{deps_.clock, deps_.random, deps_.new_local_check, deps_.batch, status, liveness};
  MonitorLoop loop(setting, std::move(client), shared, app, std::move(registry), log::FromContext(ctx),
                   {.once = Once, .sanity_only = SanityOnly}, std::move(loop_deps));
  return loop.Run(ctx);
}

Error MonitorCommand::MQTTTask(const Context& ctx, const TaskParts& parts) {
  if (Once || SanityOnly) {
    parts.logger.Debug("skipping mqtt client for once/sanity-only");
    return Error();
  }
  Clock& clock = RunClock();
  // Until a protocol loop has stored MQTT settings; a stop ends the wait.
  if (!parts.shared_config.WaitForMQTTConfig(ctx)) return Error();
  parts.logger.Info("starting mqtt client", {{"name", parts.app->TLSName()}});
  mqtt::MQTTDeps mqtt_deps = deps_.mqtt;
  if (!mqtt_deps.setup.clock) mqtt_deps.setup.clock = &clock;
  // The session and the on-demand requests, for the status and the
  // self-metrics.
  service::RunStatus& status = parts.status;
  status.SetMQTTConnected(false, clock.WallNow());
  mqtt_deps.setup.on_session = [&status, &clock](bool connected) { status.SetMQTTConnected(connected, clock.WallNow()); };
  mqtt_deps.on_request = [&status](bool answered) { status.CountOnDemand(answered); };
  return mqtt::runMQTTClient(ctx, parts.app, parts.shared_config, parts.registry, mqtt_deps);
}

}  // namespace quorvel::run
