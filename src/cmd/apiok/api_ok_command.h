// ApiOkCommand is the `api ok` command: it checks, one step after the other,
// what a monitor needs before it can run (a stored API key, the HTTP API,
// the client certificate, the monitor's status per IP protocol, the RPC
// API and the MQTT broker named in the RPC configuration) and reports each
// finding as a log record, most of them marked "✓" or "✗". It fails
// without an API key or with a key the service refuses; every other failed
// check is reported and the command goes on, and fails the command at its
// end only when `Strict` (--strict) asks for that.
//
// An ApiOkCommand holds only its environment; Run may be called from any
// thread, one run at a time per ApiOkInputs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/auth_provider.h"
#include "api/client.h"
#include "common/depenv.h"
#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "state/app_config.h"
#include "telemetry/sdk.h"

namespace quorvel::registration {

// The whole command shares one deadline.
inline constexpr std::chrono::seconds kApiOkLimit{40};
// How long the MQTT test waits for its connection.
inline constexpr std::chrono::seconds kMQTTConnectWait{5};
// The tracing shutdown's own bound, apart from the command's deadline.
inline constexpr std::chrono::seconds kTracingShutdownLimit{3};

struct ApiOkInputs {
  std::shared_ptr<state::AppConfig> Config;  // REQUIRES: not null
  depenv::DeploymentEnvironment DeployEnv = depenv::DeploymentEnvironment::kUndefined;
  // A failed check fails the command: "checks failed: <the checks>".
  bool Strict = false;
};

using NewAPIClientFunc = std::function<Result<api::APIClient>(const Context& ctx, const std::string& tls_name,
                                                              std::shared_ptr<api::AuthProvider> auth)>;
using InitTracingFunc = std::function<Result<telemetry::TpShutdownFunc>(
    const Context& ctx, depenv::DeploymentEnvironment env, std::shared_ptr<api::AuthProvider> auth)>;

// Replaceable parts, for tests. Empty members take the real ones.
struct ApiOkEnvironment {
  Clock* clock = nullptr;                 // the test message's time stamp; RealClock()
  Clock::Duration limit = kApiOkLimit;    // shorter in tests of the deadline
  Clock::Duration mqtt_connect_wait = kMQTTConnectWait;
  NewAPIClientFunc new_client;            // api::Client
  InitTracingFunc init_tracing;           // telemetry::InitTracing

  ApiOkEnvironment WithDefaults() const;
};

class ApiOkCommand {
 public:
  ApiOkCommand() = default;
  explicit ApiOkCommand(ApiOkEnvironment environment) : environment_(std::move(environment)) {}

  // "no API key configured", the unauthorized error of the state (when the
  // HTTP API refuses the key), with `Strict` "checks failed: ..." naming
  // the checks that failed, or success.
  Error Run(const Context& ctx, const ApiOkInputs& in) const;

  // One configuration fetch; true exactly when it succeeded.
  std::pair<bool, Error> testHTTPAPI(const Context& ctx, const ApiOkInputs& in) const;

  // GetConfig over the authenticated RPC client, then, when the answer
  // names an MQTT broker, a connection and one test message on the
  // monitor's API-test topic. MQTT failures are logged, never returned;
  // each adds "MQTT" to `failed` when given.
  Error testGRPCAPI(const Context& ctx, const ApiOkInputs& in, const log::Logger& logger,
                    std::vector<std::string>* failed = nullptr) const;

 private:
  ApiOkEnvironment environment_;
};

// The remaining validity as the command reports it: rounded to the nearest
// hour, halves away from zero.
std::chrono::nanoseconds RoundToHour(std::chrono::nanoseconds d);

// The error of a failed GetConfig: a Connect error by its code
// ("permission denied: ...", "authentication failed: ...",
// "gRPC error (code <name>): ..."), anything else (a Connect error wrapped
// inside another one included) as "could not get config: ...".
Error DescribeGetConfigError(const Error& err);

}  // namespace quorvel::registration
