/*
 * Runs the `api ok` diagnostics in a fixed order and logs each finding. Run puts the steps under
 * one deadline and collects the names of failed checks in a vector that testGRPCAPI also appends
 * to; StrictResult turns that list into the command's error at the end. Later steps depend on
 * earlier ones: a certificate is requested only after the HTTP test passed, and the RPC and MQTT
 * test runs only with a certificate. Cleanup hangs on destructors, so early returns release
 * contexts and the broker connection too.
 */
#include "cmd/apiok/api_ok_command.h"

#include <algorithm>

#include "api/connect_error.h"
#include "checkconfig/configger.h"
#include "common/tracing.h"
#include "mqtt/setup.h"
#include "mqtt/status_message.h"
#include "mqtt/topics.h"
#include "telemetry/init_tracing.h"

namespace quorvel::registration {

using std::chrono::hours;
using std::chrono::nanoseconds;

// Integer division truncates toward zero and the remainder keeps the sign, so both directions need
// their own test. 90 minutes gives whole 1 and rest 30 minutes; twice the rest reaches the unit,
// so the result is 2 hours. 89 minutes stays at 1 hour, and -90 minutes becomes -2 hours.
nanoseconds RoundToHour(nanoseconds d) {
  const int64_t unit = std::chrono::duration_cast<nanoseconds>(hours(1)).count();
  const int64_t n = d.count();
  const int64_t whole = n / unit;
  const int64_t rest = n % unit;  // same sign as n
  int64_t rounded = whole;
  // Doubling the rest avoids fractions and cannot overflow, as the rest is smaller than one hour
  // in nanoseconds.
  if (2 * rest >= unit) {
    ++rounded;
  } else if (-2 * rest >= unit) {
    --rounded;
  }
  return nanoseconds(rounded * unit);
}

Error DescribeGetConfigError(const Error& err) {
  // The code is read as a Connect code only for this kind; a network error can hold an errno in
  // the same field.
  if (err.kind() != ErrorKind::kConnect) return Error::Wrap("could not get config", err);
  switch (err.code()) {
    case api::kCodePermissionDenied:
      return Error::Wrap("permission denied", err);
    case api::kCodeUnauthenticated:
      return Error::Wrap("authentication failed", err);
    default:
      return Error::Wrap("gRPC error (code " + api::ConnectCodeName(err.code()) + ")", err);
  }
}

// Works on a copy, so the stored environment keeps its empty members and Run and testGRPCAPI can
// each call this.
ApiOkEnvironment ApiOkEnvironment::WithDefaults() const {
  ApiOkEnvironment env = *this;
  // The clock must be settled first, because the tracing default below captures it.
  if (env.clock == nullptr) env.clock = &RealClock();
  if (!env.new_client) env.new_client = api::Client;
  if (!env.init_tracing) {
    // The lambda outlives this function, so it captures the pointer by value rather than referring
    // to the local env.
    Clock* clock = env.clock;
    env.init_tracing = [clock](const Context& ctx, depenv::DeploymentEnvironment e,
                               std::shared_ptr<api::AuthProvider> auth) {
      return telemetry::InitTracing(ctx, e, std::move(auth), clock);
    };
  }
  return env;
}

namespace {

// Runs the cancel function on each way out of the scope, early returns included.
struct CancelOnReturn {
  CancelFunc cancel;
  ~CancelOnReturn() { cancel(); }
};

void LogProtocol(const Context& ctx, const log::Logger& logger, const std::string& label,
                 const state::IPConfig& config) {
  // An absent address and a present but invalid one are both reported as not configured.
  if (config.IP && config.IP->IsValid()) {
    logger.InfoContext(ctx, "  " + label, {{"ip", config.IP->String()}, {"status", config.Status}});
  } else {
    logger.InfoContext(ctx, "  " + label + ": not configured");
  }
}

// True when the state holds a certificate, asking the service for one when
// there is none and the HTTP API test passed.
bool ObtainCertificate(const Context& ctx, const log::Logger& logger, state::AppConfig& config, bool http_ok) {
  if (config.HaveCertificate()) return true;
  logger.WarnContext(ctx, "No certificates found");
  logger.InfoContext(ctx, "Certificates are issued after monitor is activated in the web interface");
  if (!http_ok) return false;
  logger.InfoContext(ctx, "Attempting to request certificates...");
  Result<bool> requested = config.LoadAPIAppConfigWithCertificateRequest(ctx);
  if (!requested.ok()) {
    logger.DebugContext(ctx, "Could not load certificates", {{"err", requested.error()}});
    return false;
  }
  // A request can succeed without bringing a certificate, so the state is asked again instead of
  // trusting the result.
  if (!config.HaveCertificate()) return false;
  logger.InfoContext(ctx, "✓ Certificates loaded successfully");
  return true;
}

// False when the certificate's dates could not be read.
bool ReportCertificate(const Context& ctx, const log::Logger& logger, const state::AppConfig& config) {
  const state::CertificateDatesResult dates = config.CertificateDates();
  if (dates.err) {
    logger.ErrorContext(ctx, "Could not get certificate dates", {{"err", dates.err}});
    return false;
  }
  logger.InfoContext(ctx, "✓ Certificate found",
                     {{"expires", mqtt::FormatLocalSeconds(dates.not_after)}, {"remaining", RoundToHour(dates.remaining)}});
  // Compares the exact time, not the rounded one logged above: 23 h 40 min is shown as 24 hours
  // and still warns.
  if (dates.remaining < hours(24)) logger.WarnContext(ctx, "Certificate expires soon!");
  return true;
}

// What --strict makes of the checks that failed: nothing when none did.
Error StrictResult(bool strict, const std::vector<std::string>& failed) {
  if (!strict || failed.empty()) return Error();
  std::vector<std::string> seen;
  std::string names;
  for (const std::string& name : failed) {
    // A repeated name is listed once, at its first place: "MQTT", "certificate", "MQTT" gives
    // "checks failed: MQTT, certificate".
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    names += names.empty() ? name : ", " + name;
  }
  return Error::New("checks failed: " + names);
}

void ShutDownTracing(const log::Logger& logger, const telemetry::TpShutdownFunc& shutdown) {
  // Its own bound: the command's deadline may be spent by now.
  auto [shutdown_ctx, stop] = WithTimeout(log::NewContext(Context::Background(), logger), kTracingShutdownLimit);
  CancelOnReturn release_shutdown{stop};
  // A failed shutdown is only logged at debug level and does not change the command's result.
  if (Error err = shutdown(shutdown_ctx)) {
    logger.DebugContext(shutdown_ctx, "Tracing shutdown error", {{"err", err}});
  }
}

}  // namespace

std::pair<bool, Error> ApiOkCommand::testHTTPAPI(const Context& ctx, const ApiOkInputs& in) const {
  // Only ok() decides; the bool inside the result is not consulted.
  Result<bool> loaded = in.Config->LoadAPIAppConfig(ctx);
  if (!loaded.ok()) return {false, loaded.error()};
  return {true, Error()};
}

Error ApiOkCommand::Run(const Context& root_ctx, const ApiOkInputs& in) const {
  if (in.Config == nullptr) return Error::New("api ok: no application state");
  const ApiOkEnvironment env = environment_.WithDefaults();

  // The records go to standard error and, once tracing is up, to the OTLP
  // log receiver as well.
  log::SetupMultiLogger();
  const log::Logger logger = log::FromContext(root_ctx).With({{"env", depenv::String(in.DeployEnv)}});
  // The logger travels in the context, so the steps below share both its fields and the deadline.
  // Waits inside a step, such as the MQTT one, use up the same time.
  auto [ctx, cancel] = WithTimeout(log::NewContext(root_ctx, logger), env.limit);
  CancelOnReturn release{cancel};

  logger.InfoContext(ctx, "Running API diagnostics");

  if (in.Config->APIKey().empty()) {
    logger.WarnContext(ctx, "No API key found - run 'quorvel-agent setup' to configure");
    return Error::New("no API key configured");
  }
  logger.InfoContext(ctx, "✓ API key found");

  // The checks that failed, in the order they ran, for --strict.
  std::vector<std::string> failed;

  logger.InfoContext(ctx, "Testing HTTP API endpoint...");
  const auto [http_ok, http_err] = testHTTPAPI(ctx, in);
  if (!http_ok) {
    failed.push_back("HTTP API");
    logger.ErrorContext(ctx, "✗ HTTP API test failed", {{"err", http_err}});
    // A refused key ends the command whether or not Strict is set. After other HTTP failures the
    // run goes on, since a certificate already held is enough for the RPC test.
    if (http_err.Is(state::ErrUnauthorized())) {
      logger.ErrorContext(ctx, "API key is invalid or unauthorized - run 'quorvel-agent setup' to reconfigure");
      return http_err;
    }
  } else {
    logger.InfoContext(ctx, "✓ HTTP API test successful");
  }

  const bool have_certificate = ObtainCertificate(ctx, logger, *in.Config, http_ok);
  if (!have_certificate) failed.push_back("certificate");
  // This push and the one above exclude each other: the dates are read only when there is a
  // certificate.
  if (have_certificate && !ReportCertificate(ctx, logger, *in.Config)) failed.push_back("certificate");

  const state::IPConfig ipv4 = in.Config->IPv4();
  const state::IPConfig ipv6 = in.Config->IPv6();
  logger.InfoContext(ctx, "Monitor status:");
  LogProtocol(ctx, logger, "IPv4", ipv4);
  LogProtocol(ctx, logger, "IPv6", ipv6);

  // One live protocol is enough to pass this check.
  if (!ipv4.IsLive() && !ipv6.IsLive()) {
    logger.WarnContext(ctx, "Monitor is not active (status must be 'active' or 'testing')");
    failed.push_back("monitor status");
    // With no certificate the RPC test could not run, so the command ends here, before tracing is
    // started. With one, the test still runs for an inactive monitor.
    if (!have_certificate) return StrictResult(in.Strict, failed);
  }

  if (have_certificate) {
    logger.InfoContext(ctx, "Testing gRPC API endpoint...");
    // An error here means the client set-up or GetConfig failed. MQTT failures arrive through
    // `failed` instead, so the success record below can appear while "MQTT" is on the list.
    if (Error err = testGRPCAPI(ctx, in, logger, &failed)) {
      failed.push_back("monitor RPC API");
      logger.ErrorContext(ctx, "✗ gRPC API test failed", {{"err", err}});
    } else {
      logger.InfoContext(ctx, "✓ gRPC API test successful");
    }
  }

  // Tracing failures are not added to `failed`, so Strict does not act on them.
  Result<telemetry::TpShutdownFunc> tracing = env.init_tracing(ctx, in.DeployEnv, in.Config);
  if (!tracing.ok()) logger.DebugContext(ctx, "Tracing initialization failed", {{"err", tracing.error()}});

  logger.InfoContext(ctx, "API diagnostics complete");

  // An ok result may still hold an empty function, which must not be called.
  if (tracing.ok() && *tracing) ShutDownTracing(logger, *tracing);
  return StrictResult(in.Strict, failed);
}

Error ApiOkCommand::testGRPCAPI(const Context& parent, const ApiOkInputs& in, const log::Logger& logger,
                                std::vector<std::string>* failed) const {
  // `failed` is optional, so the null check sits here once for the three MQTT failure paths.
  auto mqtt_failed = [failed] {
    if (failed != nullptr) failed->push_back("MQTT");
  };
  const ApiOkEnvironment env = environment_.WithDefaults();
  auto [ctx, span] = trace::Start(parent, "grpc-api-test");
  trace::SpanEnder end_span(span);

  const std::string tls_name = in.Config->TLSName();
  Result<api::APIClient> client = env.new_client(ctx, tls_name, in.Config);
  if (!client.ok()) return Error::Wrap("could not setup gRPC client", client.error());

  auto answer = client->client->GetConfig(ctx, api::Request<monitor::v2::GetConfigRequest>());
  if (!answer.ok()) return DescribeGetConfigError(answer.error());
  const monitor::v2::GetConfigResponse& config = answer->msg;

  if (config.samples() > 0) logger.InfoContext(ctx, "  Config received", {{"samples", config.samples()}});

  // Without a broker host there is nothing more to test, and the RPC answer alone counts as
  // success.
  if (!config.has_mqtt_config() || config.mqtt_config().host().empty()) return Error();
  logger.InfoContext(ctx, "  MQTT configured", {{"hosts", config.mqtt_config().host().size()}});

  // Outlives the connection manager, which reads its settings.
  checkconfig::Configger mqtt_settings(*env.clock);
  mqtt_settings.SetConfigFromApi(config);

  mqtt::SetupOptions options;
  options.clock = env.clock;
  Result<std::shared_ptr<mqtt::ConnectionManager>> manager =
      mqtt::Setup(ctx, tls_name, "", {}, std::nullopt, mqtt_settings, in.Config, options);
  if (!manager.ok()) {
    mqtt_failed();
    logger.WarnContext(ctx, "  MQTT setup failed", {{"err", manager.error()}});
    return Error();
  }
  // Declared after mqtt_settings and the span, so it is destroyed before them: the manager is
  // closed while its settings still exist and the span is still open. It covers the failed
  // connection as well as the normal end. Its members are references, so what they name must
  // outlive it.
  struct DisconnectOnReturn {
    const std::shared_ptr<mqtt::ConnectionManager>& manager;
    const Context& ctx;
    const log::Logger& logger;
    ~DisconnectOnReturn() {
      if (Error err = manager->Disconnect(ctx)) logger.WarnContext(ctx, "Failed to disconnect MQTT", {{"err", err}});
      manager->Close();  // joins its threads before the settings go away
    }
  } disconnect{*manager, parent, logger};

  {
    // The wait gets its own shorter limit inside the command's deadline, and whichever ends first
    // stops it. The block releases that context before publishing, which runs under ctx.
    auto [wait_ctx, stop_wait] = WithTimeout(ctx, env.mqtt_connect_wait);
    CancelOnReturn release_wait{stop_wait};
    if (Error err = (*manager)->AwaitConnection(wait_ctx)) {
      mqtt_failed();
      logger.WarnContext(ctx, "  MQTT connection failed", {{"err", err}});
      return Error();
    }
  }
  logger.InfoContext(ctx, "  ✓ MQTT connection successful");

  mqtt::Message message;
  message.topic = mqtt::MQTTTopics(in.Config->Env()).StatusAPITest(tls_name);
  message.payload = "API test - " + mqtt::FormatLocalSeconds(env.clock->WallNow());
  // QoS 1 asks the broker to acknowledge the message, and without retain the broker does not keep
  // it for later subscribers.
  message.qos = 1;
  message.retain = false;
  if (Error err = (*manager)->Publish(ctx, message)) {
    mqtt_failed();
    logger.WarnContext(ctx, "  MQTT publish failed", {{"err", err}});
  } else {
    logger.InfoContext(ctx, "  ✓ MQTT test message published");
  }
  return Error();
}

}  // namespace quorvel::registration
