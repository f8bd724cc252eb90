/*
 * Wires the telemetry pipeline together and hands back one function that takes it down. SetupSDK
 * settles the settings, builds the resource, then creates the exporters and the batching providers
 * that feed them, adding a shutdown step to a shared ShutdownSteps after each one. The steps run
 * last to first, so the order of the Add calls matters: a provider must be added after its
 * exporter to flush while that exporter is still open. A failure halfway runs the steps added so
 * far.
 */
#include "telemetry/sdk.h"

#include <mutex>

#include "common/logger.h"
#include "common/tracing.h"
#include "telemetry/log_provider.h"
#include "telemetry/otlp_exporter.h"
#include "telemetry/otlp_logger.h"
#include "telemetry/resource.h"
#include "telemetry/standard_exporters.h"
#include "telemetry/tracer_provider.h"

namespace quorvel::telemetry {

namespace {

// Presents the certificate of TracerConfig::CertificateProvider.
class CertificateFunctionProvider : public api::AuthProvider {
 public:
  // `f` must not be empty, as calling an empty std::function throws; ApplyTls checks this first.
  // Both certificate getters call it anew and cache nothing, so a renewed certificate is picked up
  // at the next request for one.
  explicit CertificateFunctionProvider(std::function<Result<api::TlsCertificate>()> f) : f_(std::move(f)) {}
  std::string GetAPIKey() const override { return ""; }
  Result<api::TlsCertificate> GetCertificate() const override { return f_(); }
  Result<api::TlsCertificate> GetClientCertificate() const override { return f_(); }

 private:
  std::function<Result<api::TlsCertificate>()> f_;
};

// The ordered steps of the shutdown function.
class ShutdownSteps {
 public:
  void Add(TpShutdownFunc step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  Error Run(const Context& ctx) {
    std::vector<TpShutdownFunc> steps;
    {
      std::lock_guard lock(mu_);
      // Takes the whole list under the lock and runs it outside, so a slow step does not block
      // Add, and two concurrent calls cannot run the same step twice.
      steps.swap(steps_);
    }
    std::vector<Error> errors;
    // A step that fails does not stop the ones after it; its error is collected and the rest still
    // run.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) errors.push_back((*it)(ctx));
    Error err = Error::Join(errors);
    if (err) log::FromContext(ctx).WarnContext(ctx, "shutdown returned errors", {{"err", err}});
    return err;
  }

 private:
  std::mutex mu_;
  std::vector<TpShutdownFunc> steps_;
};

// The client certificate and roots of cfg, when it has a provider.
void ApplyTls(const TracerConfig& cfg, OtlpClientConfig* config) {
  // RootCAs counts only together with a provider: without one, both the certificate and the roots
  // stay as the environment set them.
  if (!cfg.CertificateProvider) return;
  config->client_certificate = std::make_shared<CertificateFunctionProvider>(cfg.CertificateProvider);
  config->roots = cfg.RootCAs;
}

Result<std::shared_ptr<SpanExporter>> NewTraceExporter(const Context& ctx, const TracerConfig& cfg,
                                                       const OtelEnv& env, const Resource& resource) {
  auto config = TraceExporterConfig(ctx, cfg, env);
  // Folds a configuration error into the sender's result, so both kinds of failure are logged and
  // returned at one place.
  Result<std::shared_ptr<OtlpSender>> sender = config.ok() ? NewOtlpSender(*config) : config.error();
  if (!sender.ok()) {
    log::FromContext(ctx).ErrorContext(ctx, "creating OTLP trace exporter", {{"err", sender.error()}});
    return sender.error();
  }
  return NewOtlpSpanExporter(std::move(sender).value(), resource, ExportRetry{cfg.clock});
}

Result<std::shared_ptr<LogExporter>> NewLogExporter(const TracerConfig& cfg, const OtelEnv& env,
                                                    const Resource& resource) {
  // An unset variable means "otlp". The OTLP settings are read only on that path, so a bad
  // endpoint or protocol value cannot fail "console" or "none".
  std::string name = env.Get("OTEL_LOGS_EXPORTER");
  if (name == "console") return NewConsoleLogExporter(resource);
  if (name == "none") return NewNoneLogExporter();
  if (!name.empty() && name != "otlp") return Error::New(kUnknownExporterText);
  auto config = LogExporterConfig(cfg, env);
  if (!config.ok()) return config.error();
  auto sender = NewOtlpSender(*config);
  if (!sender.ok()) return sender.error();
  return NewOtlpLogExporter(std::move(sender).value(), resource, ExportRetry{cfg.clock});
}

}  // namespace

Result<OtlpClientConfig> TraceExporterConfig(const Context& ctx, const TracerConfig& cfg, const OtelEnv& env) {
  const log::Logger logger = log::FromContext(ctx);
  auto protocol = ProtocolFromEnvironment(env, Signal::kTraces);
  if (!protocol.ok()) return protocol.error();
  auto config = ConfigFromEnvironment(env, Signal::kTraces, *protocol);
  if (!config.ok()) return config.error();
  // The options from here on are applied over the environment's values, so gzip is on whatever the
  // environment says. EndpointURL comes last and is applied on top of Endpoint when both are set.
  config->gzip = true;
  ApplyTls(cfg, &*config);
  const bool grpc = *protocol == OtlpProtocol::kGrpc;
  if (!cfg.Endpoint.empty()) {
    if (grpc) logger.InfoContext(ctx, "adding option", {{"Endpoint", cfg.Endpoint}});
    ApplyEndpointOption(&*config, cfg.Endpoint);
  }
  if (!cfg.EndpointURL.empty()) {
    if (grpc) logger.InfoContext(ctx, "adding option", {{"EndpointURL", cfg.EndpointURL}});
    if (Error err = ApplyEndpointURLOption(&*config, cfg.EndpointURL)) return err;
  }
  return config;
}

// Unlike the trace configuration, this leaves compression as the environment set it and does not
// look at Endpoint or EndpointURL.
Result<OtlpClientConfig> LogExporterConfig(const TracerConfig& cfg, const OtelEnv& env) {
  auto protocol = ProtocolFromEnvironment(env, Signal::kLogs);
  if (!protocol.ok()) return protocol.error();
  auto config = ConfigFromEnvironment(env, Signal::kLogs, *protocol);
  if (!config.ok()) return config.error();
  ApplyTls(cfg, &*config);
  return config;
}

SetupResult SetupSDK(const Context& ctx, const TracerConfig& cfg) {
  const log::Logger logger = log::FromContext(ctx);
  // A local copy, so the default set below reaches neither cfg nor the process environment.
  OtelEnv env = cfg.Env ? *cfg.Env : OtelEnv::FromProcess();
  // Setting the variable, not the attribute, gives ServiceName the variable's rank: BuildResource
  // then lets it replace a service.name from OTEL_RESOURCE_ATTRIBUTES, while a non-empty
  // OTEL_SERVICE_NAME still wins.
  if (env.Get("OTEL_SERVICE_NAME").empty() && !cfg.ServiceName.empty()) env.Set("OTEL_SERVICE_NAME", cfg.ServiceName);

  auto built = BuildResource(env, cfg.Environment);
  if (!built.ok()) {
    logger.ErrorContext(ctx, "otel resource setup", {{"err", built.error()}});
    return {nullptr, built.error()};
  }
  if (built->partial) logger.WarnContext(ctx, "otel resource setup", {{"err", built->partial}});
  const Resource resource = built->resource;

  auto steps = std::make_shared<ShutdownSteps>();
  // Holds the steps by shared pointer, so the returned function stays usable after SetupSDK ends
  // and also sees steps added later.
  TpShutdownFunc shutdown = [steps](const Context& c) { return steps->Run(c); };
  // Undoes a partial set-up. If the log exporter fails, for example, the trace exporter's step is
  // already registered and runs here. The caller gets both errors and a non-null shutdown function
  // with no steps left to run.
  auto fail = [&](const Error& err) -> SetupResult {
    Error shut = shutdown(ctx);
    return {shutdown, Error::Join({err, shut})};
  };

  // The W3C trace context and baggage headers are what trace::InjectHeaders
  // writes; there is no other propagator to choose.

  std::shared_ptr<SpanExporter> span_exporter;
  std::string traces = env.Get("OTEL_TRACES_EXPORTER");
  if (traces.empty() || traces == "otlp") {
    auto e = NewTraceExporter(ctx, cfg, env, resource);
    if (!e.ok()) return fail(e.error());
    span_exporter = std::move(e).value();
  } else if (traces == "console") {
    span_exporter = NewConsoleSpanExporter(resource);
  } else if (traces == "none") {
    span_exporter = NewNoneSpanExporter();
  } else {
    return fail(Error::New(kUnknownExporterText));
  }
  // Added first, so it runs last, after the tracer provider has exported its queue through this
  // exporter.
  steps->Add([span_exporter](const Context& c) { return span_exporter->Shutdown(c); });

  auto log_exporter = NewLogExporter(cfg, env, resource);
  if (!log_exporter.ok()) return fail(log_exporter.error());
  std::shared_ptr<LogExporter> log_exp = std::move(log_exporter).value();
  steps->Add([log_exp](const Context& c) { return log_exp->Shutdown(c); });

  BatchOptions span_batch;
  span_batch.batch_timeout = kSpanBatchTimeout;
  span_batch.max_batch = kMaxExportBatch;
  // Room for four full batches of 512 spans.
  span_batch.max_queue = 2048;
  span_batch.clock = cfg.clock;
  // Must be owned by a shared_ptr, because StartSpan calls shared_from_this.
  auto tracer_provider = std::make_shared<RecordingTracerProvider>(
      std::make_shared<BatchProcessor<SpanData>>(span_exporter, span_batch), cfg.clock);
  steps->Add([tracer_provider](const Context& c) {
    // Uninstalled before it is shut down. Spans already started keep their own reference to the
    // provider, and those that end after the shutdown are dropped in OnEnd.
    trace::SetTracerProvider(nullptr);
    return tracer_provider->Shutdown(c);
  });
  trace::SetTracerProvider(tracer_provider);

  BatchOptions log_batch;
  log_batch.max_batch = kMaxExportBatch;
  // 10 batches of 512 make 5120 records.
  log_batch.max_queue = kLogExportBufferBatches * kMaxExportBatch;
  log_batch.batch_timeout = std::chrono::seconds(1);
  log_batch.clock = cfg.clock;
  auto log_provider = std::make_shared<LogProvider>(std::make_shared<BatchProcessor<LogData>>(log_exp, log_batch));
  SetLogProvider(log_provider);
  log::SetSecondHandler(OtlpLogHandler());
  steps->Add([log_provider](const Context& c) {
    SetLogProvider(nullptr);
    // Flushes before the shutdown and keeps both errors, so a failed flush does not prevent the
    // shutdown.
    Error flush = log_provider->ForceFlush(c);
    return Error::Join({flush, log_provider->Shutdown(c)});
  });
  return {shutdown, Error()};
}

}  // namespace quorvel::telemetry
