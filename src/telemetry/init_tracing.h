// InitTracing sets telemetry up for the monitor: both OTLP exporters speak
// to the service's collector with the monitor's client certificate (asked
// from the AuthProvider at every handshake) and the built-in CA pool. When
// OTEL_EXPORTER_OTLP_ENDPOINT is empty, the collector's URL (port 4318)
// becomes its value in the telemetry settings (OtelEnv) and the trace
// exporter is given the collector host alone; the process environment is
// read, never written. The returned shutdown function bounds the shutdown
// to kShutdownTimeout on `clock`; a shutdown cut off there fails with
// "context deadline exceeded".
#pragma once

#include <memory>
#include <string_view>

#include "api/auth_provider.h"
#include "common/depenv.h"
#include "telemetry/sdk.h"

namespace quorvel::telemetry {

// The host of the service's telemetry collector, and the port of its URL.
inline constexpr std::string_view kCollectorHost = "otlp.quorvel.example";
inline constexpr int kCollectorPort = 4318;
inline constexpr std::chrono::seconds kShutdownTimeout{5};

// The configuration InitTracing hands to SetupSDK, for the settings `env`
// (the process's OTEL_* variables).
Result<TracerConfig> MonitorTracerConfig(depenv::DeploymentEnvironment env, std::shared_ptr<api::AuthProvider> auth,
                                         OtelEnv settings, Clock* clock = nullptr);

// REQUIRES: nothing sets environment variables concurrently (the program
// sets them only at start-up, before any thread starts).
Result<TpShutdownFunc> InitTracing(const Context& ctx, depenv::DeploymentEnvironment env,
                                   std::shared_ptr<api::AuthProvider> auth, Clock* clock = nullptr);

}  // namespace quorvel::telemetry
