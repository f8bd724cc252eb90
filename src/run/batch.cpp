#include "run/batch.h"

#include <malloc.h>

#include <mutex>
#include <string>
#include <utility>

#include "common/tracing.h"
#include "core/ulid.h"
#include "messages/ip.h"
#include "netpath/traceroute.h"
#include "run/worker_thread.h"

namespace quorvel::run {

namespace {

namespace v2 = monitor::v2;

class SystemTrace final : public TraceRun {
 public:
  explicit SystemTrace(std::unique_ptr<netpath::Traceroute> trace) : trace_(std::move(trace)) {}
  Error Start(const Context& ctx) override { return trace_->Start(ctx); }
  std::vector<netpath::TraceRouteLine> ReadAll() override { return trace_->ReadAll(); }

 private:
  std::unique_ptr<netpath::Traceroute> trace_;
};

// The clock of the server checks of one batch: their pauses between samples
// end when the batch's context does, so that a stopping agent does not sit
// out the remaining samples of every server.
class BatchClock final : public Clock {
 public:
  BatchClock(Clock& base, Context batch_ctx) : base_(base), ctx_(std::move(batch_ctx)) {}
  SteadyTime Now() const override { return base_.Now(); }
  WallTime WallNow() const override { return base_.WallNow(); }
  Error Sleep(const Context&, Duration d) override { return base_.Sleep(ctx_, d); }

 private:
  Clock& base_;
  Context ctx_;
};

// The real server check, bound to the batch: once the batch's context has
// ended no new query is sent (each pending one ends at its own time-out).
// The measurements of such a batch cannot be submitted any more anyway.
CheckHostFunc BatchCheckHost(const Context& batch_ctx, Clock& clock) {
  auto batch_clock = std::make_shared<BatchClock>(clock, batch_ctx);
  return [batch_ctx, batch_clock](const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg) {
    ntp::CheckHostDeps deps;
    deps.clock = batch_clock.get();
    deps.query = [batch_ctx](const std::string& address, const ntp::QueryOptions& options) -> Result<ntp::Response> {
      if (Error err = batch_ctx.Err()) return err;
      return ntp::Query(address, options);
    };
    return ntp::CheckHost(ctx, ip, cfg, {}, deps);
  };
}

// A traced server gets a traceroute instead of a measurement; its hops are
// only logged, nothing is submitted for it.
void RunTraceJob(const Context& batch_ctx, const log::Logger& logger, const IPAddress& ip,
                 const NewTraceFunc& new_trace) {
  auto trace = new_trace(ip);
  if (!trace.ok()) {
    logger.Error("traceroute", {{"err", trace.error()}});
    return;
  }
  if (Error err = (*trace)->Start(batch_ctx)) {
    logger.Error("traceroute start failed", {{"err", err}});
  }
  std::vector<std::string> output;
  for (const auto& line : (*trace)->ReadAll()) {
    if (line.Err) {
      logger.Error("traceroute", {{"err", line.Err}});
      continue;
    }
    output.push_back(line.String());
  }
  logger.Info("traceroute", {{"output", output}});
}

v2::ServerStatus CheckServer(const Context& batch_ctx, const log::Logger& logger, const IPAddress& ip,
                             const std::string& ticket, const checkconfig::ConfigGetter& config,
                             const CheckHostFunc& check_host, Clock& clock) {
  // The provider always holds a configuration by the time batches run (the
  // loop waits for one); an empty one still yields a clear error from the
  // check rather than a crash.
  std::shared_ptr<const checkconfig::Config> cfg = config.GetConfig();
  if (!cfg) cfg = std::make_shared<const checkconfig::Config>();
  ntp::CheckResult result = check_host(batch_ctx, ip, *cfg);

  v2::ServerStatus status;
  if (result.status) {
    status = std::move(*result.status);
  } else {
    status.set_no_response(true);
    messages::SetIP(&status, ip);
  }
  status.set_ticket(ticket);
  if (result.error) {
    logger.Info("ntp error", {{"server", ip}, {"err", result.error}});
    if (result.error.message().rfind("network:", 0) == 0) status.set_no_response(true);
    status.set_error(result.error.message());
  }
  messages::ToProtoTimestamp(clock.WallNow(), status.mutable_ts());
  return status;
}

// A large batch leaves its workers' freed memory spread over the C
// library's per-thread arenas, which keep it resident; hand it back to the
// system once the batch is over (every local is gone by then).
class TrimHeapOnExit {
 public:
  ~TrimHeapOnExit() {
    if (large) ::malloc_trim(0);
  }
  bool large = false;
};
constexpr size_t kLargeBatch = 256;

}  // namespace

Result<std::unique_ptr<TraceRun>> NewSystemTrace(const IPAddress& ip) {
  auto trace = netpath::Traceroute::New(ip.String());
  if (!trace.ok()) return trace.error();
  return std::unique_ptr<TraceRun>(std::make_unique<SystemTrace>(std::move(*trace)));
}

Result<int> doMonitorBatch(const Context& ctx, const state::MonitorsStatus& /*status*/, const IPAddress& ip,
                           const api::MonitorServiceClient& client, checkconfig::ConfigProvider& config,
                           bool once, const BatchDeps& deps) {
  TrimHeapOnExit trim;  // first, so that it runs last
  auto [batch_ctx, span] = trace::Start(ctx, "monitor-run");
  trace::SpanEnder end_span(span);
  log::Logger logger = log::FromContext(ctx);

  Clock& clock = deps.clock ? *deps.clock : RealClock();
  const CheckHostFunc check_host = deps.check_host ? deps.check_host : BatchCheckHost(batch_ctx, clock);
  const NewTraceFunc new_trace = deps.new_trace ? deps.new_trace : NewTraceFunc(NewSystemTrace);
  const size_t stack_size = deps.worker_stack_size ? deps.worker_stack_size : WorkerThread::kDefaultStackSize;
  const std::string mon_id = ip.String();

  api::Request<v2::GetServersRequest> request;
  request.msg.set_mon_id(mon_id);
  auto servers = client.GetServers(batch_ctx, request);
  if (!servers.ok()) return Error::New("getting server list: " + servers.error().message());
  const v2::GetServersResponse& batch = servers->msg;

  // A configuration carried by the batch applies to this batch's checks.
  if (batch.has_config()) config.SetConfigFromApi(batch.config());

  if (batch.servers().empty()) return 0;

  auto batch_id = Ulid::Parse(batch.batch_id());
  if (!batch_id.ok()) return Error::Wrap("failed to unmarshal batch ID", batch_id.error());
  logger = logger.With({{"batchID", batch_id->String()}});
  span->SetAttributes({{"batchID", batch_id->String()}});

  logger.Debug("processing", {{"server_count", batch.servers_size()}});

  size_t server_count = static_cast<size_t>(batch.servers_size());
  if (once && server_count > kOnceBatchLimit) server_count = kOnceBatchKeep;
  trim.large = server_count >= kLargeBatch;

  std::mutex results_mu;
  std::vector<v2::ServerStatus> results;
  results.reserve(server_count);

  std::vector<WorkerThread> workers;
  workers.reserve(server_count);
  for (size_t i = 0; i < server_count; ++i) {
    const v2::Server& server = batch.servers(static_cast<int>(i));
    // Workers log through the batch logger but without the batch context:
    // their records carry the batch identifier, not trace correlation.
    // batch_ctx is a structured binding, which clang 14 cannot capture: it
    // is named anew in the capture list.
    auto work = [&, &worker_ctx = batch_ctx, server_ip = messages::IP(server), trace = server.trace(),
                 ticket = server.ticket()] {
      if (trace) {
        RunTraceJob(worker_ctx, logger, server_ip, new_trace);
      } else {
        v2::ServerStatus status =
            CheckServer(worker_ctx, logger, server_ip, ticket, config, check_host, clock);
        std::lock_guard lock(results_mu);
        results.push_back(std::move(status));
      }
    };
    auto worker = WorkerThread::Start(work, stack_size);
    if (worker.ok()) {
      workers.push_back(std::move(*worker));
    } else {
      // Out of threads: measure this server here rather than drop it; the
      // batch only gets slower.
      logger.Warn("could not start a check worker, checking inline", {{"server", messages::IP(server)}, {"err", worker.error()}});
      work();
    }
  }
  // The batch waits for its slowest worker, traceroutes included.
  for (auto& worker : workers) worker.Join();

  logger.Info("submitting");

  api::Request<v2::SubmitResultsRequest> submit;
  submit.msg.set_version(kSubmitVersion);
  submit.msg.set_mon_id(mon_id);
  for (auto& status : results) *submit.msg.add_list() = std::move(status);
  // The identifier goes back exactly as the service sent it.
  submit.msg.set_batch_id(batch.batch_id());
  const int submitted = submit.msg.list_size();

  auto answer = client.SubmitResults(batch_ctx, submit);
  if (!answer.ok()) return Error::New("SubmitResults: " + answer.error().message());
  if (!answer->msg.ok()) return Error::New("SubmitResults not okay");
  return submitted;
}

}  // namespace quorvel::run
