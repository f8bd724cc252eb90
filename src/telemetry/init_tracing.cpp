#include "telemetry/init_tracing.h"

#include <cerrno>
#include <cstdlib>

#include "api/cert_pool.h"
#include "common/logger.h"
#include "core/system_error.h"
#include "telemetry/clock_timeout.h"

namespace quorvel::telemetry {

Result<TpShutdownFunc> InitTracing(const Context& ctx, depenv::DeploymentEnvironment env,
                                   std::shared_ptr<api::AuthProvider> auth, Clock* clock) {
  auto pool = api::CAPool();
  if (!pool.ok()) return pool.error();
  if (!auth) return Error::New("no auth provider configured");

  TracerConfig cfg;
  const char* current = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  if (!current || !*current) {
    std::string url = "https://" + std::string(kCollectorHost) + ":" + std::to_string(kCollectorPort);
    if (::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", url.c_str(), 1) != 0) {
      return Error::Wrap("failed to set OTEL_EXPORTER_OTLP_ENDPOINT", SystemError(errno));
    }
    cfg.Endpoint = std::string(kCollectorHost);
  }
  cfg.ServiceName = "monitor";
  cfg.Environment = env == depenv::DeploymentEnvironment::kUndefined ? std::string() : depenv::String(env);
  cfg.CertificateProvider = [auth] { return auth->GetClientCertificate(); };
  cfg.RootCAs = std::move(pool).value();
  cfg.clock = clock;

  SetupResult setup = SetupSDK(ctx, cfg);
  if (setup.err) return setup.err;
  TpShutdownFunc inner = setup.shutdown;
  Clock* timer_clock = clock ? clock : &RealClock();
  return TpShutdownFunc([inner, timer_clock](const Context& c) {
    log::FromContext(c).DebugContext(c, "shutting down trace provider");
    ClockTimeout bounded(c, *timer_clock, kShutdownTimeout);
    return inner(bounded.context());
  });
}

}  // namespace quorvel::telemetry
