#include "run/monitor_loop.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "api/transport_error.h"
#include "core/stop.h"
#include "core/system_error.h"
#include "core/thread_name.h"
#include "messages/config_text.h"

namespace quorvel::run {

namespace v2 = monitor::v2;

const Error& ErrNoWork() {
  static const Error err = Error::New("no work");
  return err;
}

ExponentialBackoff::Settings BatchBackoffSettings() {
  ExponentialBackoff::Settings settings;
  settings.initial_interval = kBatchInitialInterval;
  settings.multiplier = kBatchMultiplier;
  settings.randomization_factor = kBatchRandomizationFactor;
  settings.max_interval = kBatchMaxInterval;
  settings.max_elapsed_time = kBatchMaxElapsedTime;
  return settings;
}

v2::GetConfigResponse RedactedConfig(const v2::GetConfigResponse& config) {
  v2::GetConfigResponse copy = config;
  if (copy.has_mqtt_config() && !copy.mqtt_config().jwt().empty()) {
    copy.mutable_mqtt_config()->set_jwt("***");
  }
  return copy;
}

namespace {

// The protocol's holder as batch processing sees it, except that the MQTT
// settings a batch carries also go to the run's shared holder, which the
// MQTT connection reads before every attempt: a token the service renews
// with a batch is used at the next reconnection, not only after the next
// hourly configuration fetch. The rest of a batch's configuration applies
// to that protocol's checks only.
class BatchConfig final : public checkconfig::ConfigProvider {
 public:
  BatchConfig(checkconfig::ConfigProvider& protocol, checkconfig::ConfigUpdater& shared)
      : protocol_(protocol), shared_(shared) {}
  std::shared_ptr<const checkconfig::Config> GetConfig() const override { return protocol_.GetConfig(); }
  std::shared_ptr<const checkconfig::MQTTConfig> GetMQTTConfig() const override { return protocol_.GetMQTTConfig(); }
  void SetConfigFromApi(const v2::GetConfigResponse& response) override {
    if (response.has_mqtt_config()) shared_.SetMQTTConfigFromApi(response.mqtt_config());
    protocol_.SetConfigFromApi(response);
  }
  void SetMQTTConfigFromApi(const v2::MQTTConfig& settings) override {
    shared_.SetMQTTConfigFromApi(settings);
    protocol_.SetMQTTConfigFromApi(settings);
  }

 private:
  checkconfig::ConfigProvider& protocol_;
  checkconfig::ConfigUpdater& shared_;
};

// The run's monitor API client, reporting the outcome of every submission
// to the protocol's entry of the run status.
class ReportingClient final : public api::MonitorServiceClient {
 public:
  using Report = std::function<void(const std::function<void(service::ProtocolStatus&)>&)>;
  ReportingClient(std::shared_ptr<const api::MonitorServiceClient> client, Clock& clock, Report report)
      : client_(std::move(client)), clock_(clock), report_(std::move(report)) {}

  Result<api::Response<v2::GetConfigResponse>> GetConfig(
      const Context& ctx, const api::Request<v2::GetConfigRequest>& request) const override {
    return client_->GetConfig(ctx, request);
  }
  Result<api::Response<v2::GetServersResponse>> GetServers(
      const Context& ctx, const api::Request<v2::GetServersRequest>& request) const override {
    return client_->GetServers(ctx, request);
  }
  Result<api::Response<v2::SubmitResultsResponse>> SubmitResults(
      const Context& ctx, const api::Request<v2::SubmitResultsRequest>& request) const override {
    if (!report_) return client_->SubmitResults(ctx, request);
    auto answer = client_->SubmitResults(ctx, request);
    const bool accepted = answer.ok() && answer->msg.ok();
    const auto results = static_cast<uint64_t>(request.msg.list_size());
    const service::WallTime now = clock_.WallNow();
    report_([&](service::ProtocolStatus& p) {
      p.last_batch = now;
      if (accepted) {
        ++p.batches_submitted;
        p.results_submitted += results;
        p.last_batch_results = static_cast<int64_t>(results);
        p.last_submission = now;
      } else {
        ++p.batches_failed;
        p.results_failed += results;
        p.last_batch_results = 0;
      }
    });
    return answer;
  }

 private:
  std::shared_ptr<const api::MonitorServiceClient> client_;
  Clock& clock_;
  Report report_;
};

// What the local clock check was built from; a checker keeps the
// configuration it was created with.
bool SameLocalCheckInputs(const checkconfig::Config& a, const checkconfig::Config& b) {
  return a.BaseChecks == b.BaseChecks && a.IP == b.IP && a.IPNat == b.IPNat && a.Samples == b.Samples;
}

}  // namespace

MonitorLoop::MonitorLoop(const state::IPConfig& setting, std::shared_ptr<const api::MonitorServiceClient> client,
                         checkconfig::ConfigUpdater& shared, state::AppConfig& app, metrics::Registry registry,
                         const log::Logger& logger, LoopMode mode, LoopDeps deps)
    : setting_(setting),
      ip_(setting.IP.value_or(IPAddress())),
      label_(ip_.Is4() ? "v4" : "v6"),
      client_(std::make_shared<ReportingClient>(
          std::move(client), deps.clock ? *deps.clock : RealClock(),
          deps.status ? ReportingClient::Report([status = deps.status, label = label_](const auto& change) {
            status->UpdateProtocol(label, change);
          })
                      : ReportingClient::Report())),
      shared_(shared),
      app_(app),
      registry_(std::move(registry)),
      logger_(logger.With({{"monitor_ip", ip_.String()}})),
      mode_(mode),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : RealClock()),
      protocol_config_(clock_),
      local_check_config_(clock_) {
  if (deps_.liveness) {
    loop_beat_ = deps_.liveness->Add(label_ + " monitor loop", kAttemptProgressBound);
    fetch_beat_ = deps_.liveness->Add(label_ + " configuration fetch", kConfigRequestTimeout + kProgressSlack);
  }
}

void MonitorLoop::Report(const std::function<void(service::ProtocolStatus&)>& change) const {
  if (deps_.status) deps_.status->UpdateProtocol(label_, change);
}

Error MonitorLoop::Run(const Context& ctx) {
  logger_.Info("starting monitor");

  // The fetch task ends with this call (in once and sanity-only mode that is
  // before the run's context ends), so it never outlives what it uses.
  auto [fetch_ctx, stop_fetch] = WithCancel(ctx);
  std::thread fetcher;
  try {
    fetcher = std::thread([this, fetch_ctx = fetch_ctx] { SetThreadName("config-fetch"); ConfigFetchTask(fetch_ctx); });
  } catch (const std::system_error& e) {
    return SystemError("could not start the configuration fetch", e);
  }
  struct StopFetcher {
    CancelFunc& stop;
    std::thread& thread;
    ~StopFetcher() {
      stop();
      thread.join();
    }
  } stop_fetcher{stop_fetch, fetcher};

  Report([](service::ProtocolStatus& p) { p.state = "waiting for configuration"; });
  loop_beat_.Park();  // until the first configuration, however long the service takes
  const bool single_pass = mode_.once || mode_.sanity_only;
  auto [gate_ctx, stop_gate] =
      single_pass ? WithTimeout(ctx, kSinglePassConfigLimit, clock_) : WithCancel(ctx);
  const bool opened = gate_.Wait(gate_ctx);
  stop_gate();
  if (ctx.Done()) return Error();
  if (!opened) {
    std::lock_guard guard(fetch_error_mu_);
    const Error last = fetch_error_ ? fetch_error_ : Error::New("the configuration has no base checks");
    return Error::Wrap("no configuration with base checks after " + log::FormatDuration(kSinglePassConfigLimit),
                       last);
  }
  loop_beat_.Beat(kAttemptProgressBound);

  logger_.Debug("setting up localok.NewLocalOK with validated configuration");
  local_check_inputs_ = local_check_config_.GetConfig();
  local_check_ = NewLocalCheck();
  if (!local_check_) {
    // The gate only opens without a configuration when ctx ends (handled
    // above), and a configuration from the API always has an address.
    return Error::New("local clock check: no usable configuration");
  }

  if (mode_.sanity_only) return RunSanityCheck(ctx);
  Error err = RunBatches(ctx);
  Report([](service::ProtocolStatus& p) { p.state = "stopped"; });
  return err;
}

void MonitorLoop::ConfigFetchTask(const Context& ctx) {
  int errors = 0;
  bool waiting_for_base_checks = true;
  const std::string ip_text = setting_.IP ? setting_.IP->String() : std::string();
  for (;;) {
    state::ConfigChangeWaiter waiter = app_.WaitForConfigChange(ctx);
    if (waiting_for_base_checks) {
      logger_.Debug("getting client configuration with BaseChecks for LocalOK", {{"errors", errors}});
    }
    // Every fetch says so; a routine step, not a warning (failures are).
    logger_.Debug("ipc", {{"ip", ip_text}});

    Clock::Duration wait;
    fetch_beat_.Beat(kConfigRequestTimeout + kProgressSlack);
    auto config = fetchConfig(ctx);
    if (!config.ok()) {
      logger_.Warn("fetching config", {{"err", config.error()}, {"monitor_ip", ip_text}});
      {
        std::lock_guard guard(fetch_error_mu_);
        fetch_error_ = config.error();
      }
      ++errors;
      wait = FetchErrorWait(errors, waiting_for_base_checks);
    } else {
      {
        std::lock_guard guard(fetch_error_mu_);
        fetch_error_ = Error();
      }
      logger_.Debug("client config", {{"cfg", messages::ConfigText(RedactedConfig(*config))}});
      shared_.SetConfigFromApi(*config);
      protocol_config_.SetConfigFromApi(*config);
      local_check_config_.SetConfigFromApi(*config);
      if (waiting_for_base_checks) {
        if (config->base_checks_size() > 0) {
          logger_.Info("received valid configuration with BaseChecks, LocalOK can be initialized",
                       {{"basecheck_count", config->base_checks_size()}});
          gate_.Release();
          waiting_for_base_checks = false;
        } else {
          logger_.Warn("configuration received but no BaseChecks available, waiting for complete config");
        }
      }
      wait = kConfigRefresh;
    }

    // The waiter's context ends on a change notification and with ctx.
    fetch_beat_.Beat(wait + kProgressSlack);
    Error woke = clock_.Sleep(waiter.context(), wait);
    if (ctx.Done()) {
      waiter.Cancel();
      break;
    }
    if (woke) {
      logger_.Info("HTTP config changed, triggering immediate gRPC config fetch");
      continue;
    }
    waiter.Cancel();
  }
  gate_.Release();
}

Clock::Duration MonitorLoop::FetchErrorWait(int errors, bool waiting_for_base_checks) {
  if (!waiting_for_base_checks) return kConfigErrorMaxWait;
  return std::min<Clock::Duration>(errors * kConfigErrorStep, kConfigErrorMaxWait);
}

Result<v2::GetConfigResponse> MonitorLoop::fetchConfig(const Context& ctx) const {
  auto [request_ctx, cancel] = WithTimeout(ctx, kConfigRequestTimeout, clock_);
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};

  if (!setting_.IP || !setting_.IP->IsValid()) {
    logger_.Error("not configured");
    return Error::New("not configured");
  }
  api::Request<v2::GetConfigRequest> request;
  request.msg.set_mon_id(ip_.String());
  auto response = client_->GetConfig(request_ctx, request);
  if (response.ok()) return std::move(response->msg);

  const Error& err = response.error();
  if (api::IsExpiredCertificateError(err)) {
    logger_.Error("TLS certificate error - check server certificate validity",
                  {{"err", err}, {"monitor_ip", ip_.String()}});
  } else {
    logger_.Error("could not get config, http error", {{"err", err}, {"monitor_ip", ip_.String()}});
  }
  return err;
}

bool MonitorLoop::waitForProtocolActivation(const Context& ctx) const {
  const bool v4 = ip_.Is4();
  auto current = [&] { return v4 ? app_.IPv4() : app_.IPv6(); };
  // Each waiter is registered before the status is read, so an activation
  // that lands between the read and the wait still wakes it.
  state::ConfigChangeWaiter waiter = app_.WaitForConfigChange(ctx);
  if (current().IsLive()) {
    waiter.Cancel();
    logger_.Debug("protocol is already active");
    return true;
  }
  logger_.Info("protocol is inactive, waiting for activation");
  Report([](service::ProtocolStatus& p) { p.state = "waiting for activation"; });
  loop_beat_.Park();
  for (;;) {
    waiter.context().Wait();
    if (ctx.Done()) {
      waiter.Cancel();
      logger_.Debug("context cancelled while waiting for activation");
      return false;
    }
    logger_.Debug("config changed, checking protocol status");
    waiter = app_.WaitForConfigChange(ctx);
    if (current().IsLive()) {
      waiter.Cancel();
      break;
    }
    logger_.Debug("protocol still inactive, continuing to wait");
  }
  logger_.Info("protocol is now active");
  loop_beat_.Beat(kAttemptProgressBound);
  return true;
}

Error MonitorLoop::RunSanityCheck(const Context& ctx) {
  if (!local_check_->Check(ctx)) {
    // Stopped in the middle of the check: no verdict, no failure.
    if (ctx.Done()) return Error();
    logger_.Warn("local clock not ok");
    return Error::New("health check failed");
  }
  logger_.Info("local clock ok");
  return Error();
}

Error MonitorLoop::RunBatches(const Context& ctx) {
  const std::function<Result<int>()> attempt = [this, &ctx] { return BatchAttempt(ctx); };
  for (;;) {
    if (!waitForProtocolActivation(ctx)) return Error();

    ExponentialBackoff backoff(BatchBackoffSettings(), clock_, deps_.random);
    Result<int> result = Retry<int>(ctx, backoff, clock_, attempt);
    const int count = result.ok() ? *result : 0;
    // A stop during the backoff's wait is no failure.
    const bool failed = !result.ok() && !result.error().Is(ErrNoWork()) && !ctx.Done();
    if (failed) logger_.Error("backoff error", {{"err", result.error()}});
    if (count > 0) logger_.Info("batch processing", {{"count", count}});
    if (mode_.once) {
      logger_.Info("asked to only run once");
      // The pass is over without a batch of ours reaching the service.
      if (failed) return Error::Wrap("no batch submitted", result.error());
      return Error();
    }
    if (ctx.Done()) return Error();
  }
}

Result<int> MonitorLoop::BatchAttempt(const Context& ctx) {
  if (ctx.Done()) return 0;
  loop_beat_.Beat(kAttemptProgressBound);
  RefreshLocalCheck();
  const bool clock_ok = local_check_->Check(ctx);
  Report([clock_ok](service::ProtocolStatus& p) {
    p.clock_ok = clock_ok;
    p.state = clock_ok ? "measuring" : "local clock not ok";
  });
  if (!clock_ok) {
    auto pause = local_check_->NextCheckIn();
    loop_beat_.Beat(pause + kProgressSlack);
    logger_.Info("local clock might not be okay", {{"waiting", std::chrono::round<std::chrono::seconds>(pause)}});
    if (clock_.Sleep(ctx, pause)) logger_.Debug("localOK context done");
    loop_beat_.Beat(kAttemptProgressBound);
    return 0;
  }
  // A stop during the local clock check takes no new batch.
  if (ctx.Done()) return 0;
  auto count = MeasureBatch(ctx);
  if (!count.ok()) {
    if (ctx.Done()) {
      // Stopped before the batch could be submitted (a second signal, or
      // the grace ran out): the service hands its servers out again.
      logger_.Warn("batch not submitted, stopping", {{"err", count.error()}});
      return 0;
    }
    logger_.Error("batch processing", {{"err", count.error()}});
    return count.error();
  }
  if (*count > 0) return *count;
  if (mode_.once) return 0;
  return ErrNoWork();
}

Result<int> MonitorLoop::MeasureBatch(const Context& ctx) {
  // The batch's contexts end with the attempt, at once on an immediate
  // stop, and each its grace after an orderly one (the end of `ctx`).
  const Context immediate = ImmediateStop(ctx);
  auto [measure_base, cut_measure] = WithCancel(immediate);
  auto [submit_base, cut_submit] = WithCancel(immediate);
  struct CutOnExit {
    CancelFunc measure;
    CancelFunc submit;
    ~CutOnExit() {
      measure();
      submit();
    }
  } cut_on_exit{cut_measure, cut_submit};
  const log::Logger logger = log::FromContext(ctx);
  const Context measure_ctx = log::NewContext(measure_base, logger);
  CancelRegistration on_stop =
      ctx.OnCancel([this, cut_measure = cut_measure, cut_submit = cut_submit] {
        const Clock::SteadyTime stop = clock_.Now();
        clock_.CallAt(stop + kStopMeasureGrace, cut_measure);
        clock_.CallAt(stop + kStopMeasureGrace + kStopSubmitGrace, cut_submit);
      });
  BatchDeps batch = deps_.batch;
  batch.submit_context = log::NewContext(submit_base, logger);
  BatchConfig config(protocol_config_, shared_);
  return doMonitorBatch(measure_ctx, setting_.Status, ip_, *client_, config, mode_.once, batch);
}

void MonitorLoop::RefreshLocalCheck() {
  // The service may change the reference servers (or the sample count, or
  // our address) at any refresh; the check must follow.
  std::shared_ptr<const checkconfig::Config> current = local_check_config_.GetConfig();
  if (!current || !local_check_inputs_ || SameLocalCheckInputs(*current, *local_check_inputs_)) return;
  if (auto rebuilt = NewLocalCheck()) {
    logger_.Info("local clock check configuration changed", {{"basecheck_count", current->BaseChecks.size()}});
    local_check_ = std::move(rebuilt);
    local_check_inputs_ = current;
  }
}

std::unique_ptr<LocalClockCheck> MonitorLoop::NewLocalCheck() {
  if (deps_.new_local_check) return deps_.new_local_check(local_check_config_, registry_);
  return NewLocalOKCheck(local_check_config_, registry_, clock_);
}

}  // namespace quorvel::run
