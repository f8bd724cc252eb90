// The telemetry set-up of the agent: SetupSDK builds the resource, the span
// exporter (OTEL_TRACES_EXPORTER: the agent's OTLP exporter, "console" or
// "none"), the log exporter (OTEL_LOGS_EXPORTER, configured from the
// environment and, like the trace exporter, TLS with the configured client
// certificate), the recording tracer provider behind a batching span
// processor (3 s batch timeout) and the log provider behind a batching log
// processor (10 batches of buffer), and installs the providers process-wide.
// InitTracing (init_tracing.h) fills the configuration for the monitor.
// The OTEL_* settings come from TracerConfig::Env; defaults are filled in
// there, and the process environment is never changed.
//
// The returned shutdown function runs the registered steps in reverse order
// (log provider, tracer provider, log exporter, trace exporter) with the
// context it is given, joins their errors and forgets the steps, so a
// second call does nothing. It is safe to call from any thread.
//
// Call SetupSDK once per command run, before the tasks that trace start.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "api/auth_provider.h"
#include "api/cert_pool.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "telemetry/otel_env.h"
#include "telemetry/otlp_config.h"

namespace quorvel::telemetry {

inline constexpr std::chrono::seconds kSpanBatchTimeout{3};
inline constexpr size_t kLogExportBufferBatches = 10;
inline constexpr size_t kMaxExportBatch = 512;

struct TracerConfig {
  std::string ServiceName;    // default of OTEL_SERVICE_NAME
  std::string Environment;    // resource attribute `environment`; left out when empty
  std::string Endpoint;       // collector host[:port] for the trace exporter
  std::string EndpointURL;    // full collector URL for the trace exporter
  // When set, the trace exporter uses TLS with this client certificate
  // (asked at each handshake) and RootCAs as its trusted roots.
  std::function<Result<api::TlsCertificate>()> CertificateProvider;
  std::optional<api::CertPool> RootCAs;
  // The OTEL_* settings; nullopt: read from the process environment when
  // SetupSDK is called.
  std::optional<OtelEnv> Env;
  // The clock of the batch processors and of the exporters' retries; null:
  // the real one.
  Clock* clock = nullptr;
};

using TpShutdownFunc = std::function<Error(const Context&)>;

struct SetupResult {
  // Null only when the resource could not be built.
  TpShutdownFunc shutdown;
  Error err;
};

SetupResult SetupSDK(const Context& ctx, const TracerConfig& cfg);

// Where and how the OTLP exporters send, for `cfg` and the settings `env`:
// the trace exporter with gzip and the Endpoint and EndpointURL options
// (logged at info as "adding option" for gRPC), the log exporter from the
// settings alone. When cfg.CertificateProvider is set, both present its
// client certificate and trust cfg.RootCAs.
Result<OtlpClientConfig> TraceExporterConfig(const Context& ctx, const TracerConfig& cfg, const OtelEnv& env);
Result<OtlpClientConfig> LogExporterConfig(const TracerConfig& cfg, const OtelEnv& env);

}  // namespace quorvel::telemetry
