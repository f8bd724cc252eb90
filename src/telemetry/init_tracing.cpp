/*
 * Builds the monitor's tracer configuration, passes it to the SDK set-up and wraps the shutdown
 * function that comes back in a time limit. A CA pool that fails to load, a null auth provider or
 * a failed set-up returns an error instead of a shutdown function.
 */
#include "telemetry/init_tracing.h"

#include "api/cert_pool.h"
#include "common/logger.h"

namespace quorvel::telemetry {

Result<TracerConfig> MonitorTracerConfig(depenv::DeploymentEnvironment env, std::shared_ptr<api::AuthProvider> auth,
                                         OtelEnv settings, Clock* clock) {
  auto pool = api::CAPool();
  if (!pool.ok()) return pool.error();
  if (!auth) return Error::New("no auth provider configured");

  TracerConfig cfg;
  // The collector default applies only when this variable is empty; otherwise cfg.Endpoint stays
  // as constructed.
  if (settings.Get("OTEL_EXPORTER_OTLP_ENDPOINT").empty()) {
    settings.Set("OTEL_EXPORTER_OTLP_ENDPOINT",
                 "https://" + std::string(kCollectorHost) + ":" + std::to_string(kCollectorPort));
    cfg.Endpoint = std::string(kCollectorHost);
  }
  cfg.ServiceName = "monitor";
  cfg.Environment = env == depenv::DeploymentEnvironment::kUndefined ? std::string() : depenv::String(env);
  // The lambda shares ownership of auth, so the provider lives as long as any copy of this
  // function.
  cfg.CertificateProvider = [auth] { return auth->GetClientCertificate(); };
  cfg.RootCAs = std::move(pool).value();
  cfg.Env = std::move(settings);
  cfg.clock = clock;
  return cfg;
}

Result<TpShutdownFunc> InitTracing(const Context& ctx, depenv::DeploymentEnvironment env,
                                   std::shared_ptr<api::AuthProvider> auth, Clock* clock) {
  auto cfg = MonitorTracerConfig(env, std::move(auth), OtelEnv::FromProcess(), clock);
  if (!cfg.ok()) return cfg.error();
  SetupResult setup = SetupSDK(ctx, *cfg);
  if (setup.err) return setup.err;
  TpShutdownFunc inner = setup.shutdown;
  // The returned function keeps this raw pointer, so a clock passed in must outlive it.
  Clock* timer_clock = clock ? clock : &RealClock();
  return TpShutdownFunc([inner, timer_clock](const Context& c) {
    log::FromContext(c).DebugContext(c, "shutting down trace provider");
    auto [bounded, cancel] = WithTimeout(c, kShutdownTimeout, *timer_clock);
    Error err = inner(bounded);
    cancel();
    return err;
  });
}

}  // namespace quorvel::telemetry
