// InitTracing sets telemetry up for the monitor: the trace exporter speaks
// to the service's collector with the monitor's client certificate (asked
// from the AuthProvider at every handshake) and the built-in CA pool; the
// log exporter follows the environment alone. The returned shutdown
// function bounds the shutdown to kShutdownTimeout on `clock`.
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

// REQUIRES: the process does not change OTEL_EXPORTER_OTLP_ENDPOINT
// concurrently (it is set here when empty).
Result<TpShutdownFunc> InitTracing(const Context& ctx, depenv::DeploymentEnvironment env,
                                   std::shared_ptr<api::AuthProvider> auth, Clock* clock = nullptr);

}  // namespace quorvel::telemetry
