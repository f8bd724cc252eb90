// The `monitor` command: start-up in order, then the task group of the
// protocol loops and the MQTT client.
#include "run/monitor_command.h"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/version.h"
#include "core/system_error.h"
#include "core/task_group.h"
#include "metrics/build_info.h"
#include "telemetry/init_tracing.h"
#include "mqtt/mqclient.h"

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

}  // namespace

Error MonitorCommand::protocolTask(const Context& group_ctx, const std::string& label, state::IPConfig setting,
                                   std::shared_ptr<const api::MonitorServiceClient> client,
                                   checkconfig::ConfigUpdater& shared, metrics::Registry registry,
                                   state::AppConfig& app) {
  const log::Logger logger = log::FromContext(group_ctx).With({{"ip_version", label}});
  const Context ctx = log::NewContext(group_ctx, logger);
  const bool v4 = label == "v4";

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
        return Error();
      }
    }
    logger.Info("protocol is now active, starting monitor");
  }

  Error err = runMonitor(ctx, setting, std::move(client), shared, std::move(registry), app);
  logger.Debug("monitor done", {{"err", err}});
  return err;
}

Error MonitorCommand::Run(const Context& parent, const MonitorInputs& in) {
  Once = in.Once;
  SanityOnly = in.SanityOnly;
  if (!in.Config) return Error::New("monitor: no application state");
  state::AppConfig& app = *in.Config;

  auto [own_ctx, cancel_run] = WithCancel(parent);
  const log::Logger logger = log::FromContext(parent).With({{"env", EnvName(in.DeployEnv)}});
  Context run_ctx = log::NewContext(own_ctx, logger);

  // Cancelling the run context is the last thing on every way out; the
  // shutdown watcher (once started) is joined right after.
  std::thread watcher;
  struct Finish {
    CancelFunc& cancel;
    std::thread& watcher;
    ~Finish() {
      cancel();
      if (watcher.joinable()) watcher.join();
    }
  } finish{cancel_run, watcher};

  logger.Info("starting quorvel-agent", {{"version", version::Version()}});
  RaiseOpenFileLimit(logger);

  metrics::Registry registry;
  if (Error err = metrics::RegisterMetric("monitor", registry)) {
    logger.Warn("could not register the build information metric", {{"err", err}});
  }

  TaskGroup group(run_ctx);
  run_ctx = group.context();

  if (!Once && !SanityOnly) {
    group.Go([&app, &registry, logger](const Context& ctx) -> Error {
      logger.Info("starting AppConfig manager early for file watching", {{"name", app.TLSName()}});
      return app.Manager(ctx, registry);
    });
  }

  if (Error err = app.WaitUntilLive(run_ctx)) {
    // A stop during the wait (for the key, the certificate or activation) is
    // an ordinary end of the command, not a failure.
    if (run_ctx.Done()) {
      logger.Debug("skipping monitor, context done");
      return Error();
    }
    return Error::Wrap("waiting for config", err);
  }
  logger.Debug("WaitUntilLive done. continuing work", {{"haveCertificate", app.HaveCertificate()}});

  if (run_ctx.Done()) {
    logger.Debug("skipping monitor, context done");
    return Error();
  }

  // A single pass keeps its metrics apart from the build information.
  metrics::Registry run_registry = (Once || SanityOnly) ? metrics::Registry() : registry;

  logger.Debug("waiting for certificates to be loaded before API setup");
  if (Error err = app.WaitUntilCertificatesLoaded(run_ctx)) {
    if (run_ctx.Done()) return Error();
    logger.Warn("error waiting for certificates", {{"err", err}});
  }

  // Telemetry: from here on every way out shuts it down (when it started
  // and a certificate is present), before the run context is cancelled.
  auto tracing = deps_.init_tracing ? deps_.init_tracing(run_ctx, in.DeployEnv, in.Config)
                                    : telemetry::InitTracing(run_ctx, in.DeployEnv, in.Config, deps_.clock);
  if (!tracing.ok()) logger.Error("tracing error", {{"err", tracing.error()}});
  struct TracingShutdown {
    telemetry::TpShutdownFunc shutdown;
    state::AppConfig& app;
    const log::Logger& logger;
    ~TracingShutdown() {
      if (!shutdown || !app.HaveCertificate()) return;
      if (Error err = shutdown(Context::Background())) logger.Warn("Failed to shutdown tracing", {{"err", err}});
    }
  } tracing_shutdown{tracing.ok() ? *tracing : nullptr, app, logger};

  const std::string tls_name = app.TLSName();
  auto api_client = deps_.new_client ? deps_.new_client(run_ctx, tls_name, in.Config)
                                     : api::Client(run_ctx, tls_name, in.Config);
  if (!api_client.ok()) return Error::Wrap("could not setup API", api_client.error());
  std::shared_ptr<const api::MonitorServiceClient> client = api_client->client;

  try {
    watcher = std::thread([run_ctx, logger, tls_name] {
      run_ctx.Wait();
      logger.Info("shutting down monitor", {{"name", tls_name}});
    });
  } catch (const std::system_error& e) {
    return SystemError("could not start the shutdown watcher", e);
  }

  checkconfig::Configger shared_config(deps_.clock ? *deps_.clock : RealClock());

  const state::IPConfig ipv4 = app.IPv4();
  const state::IPConfig ipv6 = app.IPv6();
  if (!in.IPv4) {
    logger.Debug("skipping IPv4 monitor");
  } else {
    group.Go([this, ipv4, client, &shared_config, run_registry, &app](const Context& ctx) {
      return protocolTask(ctx, "v4", ipv4, client, shared_config, run_registry, app);
    });
  }
  if (!in.IPv6) {
    logger.Debug("skipping IPv6 monitor");
  } else {
    group.Go([this, ipv6, client, &shared_config, run_registry, &app](const Context& ctx) {
      return protocolTask(ctx, "v6", ipv6, client, shared_config, run_registry, app);
    });
  }

  // Live checks over MQTT, once a protocol loop has stored MQTT settings
  // in the shared configuration.
  group.Go([this, logger, &shared_config, registry, app = in.Config](const Context& ctx) -> Error {
    if (Once || SanityOnly) {
      logger.Debug("skipping mqtt client for once/sanity-only");
      return Error();
    }
    Clock& clock = deps_.clock ? *deps_.clock : RealClock();
    while (!shared_config.GetMQTTConfig()) {
      if (clock.Sleep(ctx, kMQTTConfigPoll)) return Error();
    }
    logger.Info("starting mqtt client", {{"name", app->TLSName()}});
    mqtt::MQTTDeps mqtt_deps = deps_.mqtt;
    if (!mqtt_deps.setup.clock) mqtt_deps.setup.clock = &clock;
    return mqtt::runMQTTClient(ctx, app, shared_config, registry, mqtt_deps);
  });

  Error err = group.Wait();
  if (err) {
    logger.Error("monitor error", {{"err", err}});
    return err;
  }
  return Error();
}

}  // namespace quorvel::run
