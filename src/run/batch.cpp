#include "run/batch.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "common/tracing.h"
#include "core/ulid.h"
#include "messages/ip.h"
#include "netpath/traceroute.h"
#include "ntp/query_socket.h"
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

// What is submitted for a checked server: the check's own status, which
// the submission takes over without copying it. A check without a status
// gets one made on `arena` (null: the heap). A status on an arena stays the
// arena's: see ReleaseArenaStatuses.
// A check that this machine could not carry out (no descriptor, no memory,
// a source address that cannot be bound) says nothing about the server: it
// is logged and left out, and the service hands the server out again.
// Returns whether the result was added.
bool AddStatus(const log::Logger& logger, const IPAddress& ip, std::string ticket, ntp::CheckResult result,
               Clock& clock, google::protobuf::Arena* arena, google::protobuf::RepeatedPtrField<v2::ServerStatus>* list) {
  if (result.error.Is(ntp::ErrLocalResource())) {
    logger.Info("ntp error", {{"server", ip}, {"err", result.error}});
    return false;
  }
  if (!result.status) {
    result.status.reset(google::protobuf::Arena::CreateMessage<v2::ServerStatus>(arena));
    result.status->set_no_response(true);
    messages::SetIP(result.status.get(), ip);
  }
  v2::ServerStatus* status = result.status.get();
  if (status->GetArena() != nullptr) {
    list->UnsafeArenaAddAllocated(status);
  } else {
    list->AddAllocated(status);
  }
  (void)result.status.release();  // the list holds it now
  status->set_ticket(std::move(ticket));
  if (result.error) {
    logger.Info("ntp error", {{"server", ip}, {"err", result.error}});
    // The server did not answer (time-out, refused, unreachable).
    if (result.error.Find(ErrorKind::kNetwork)) status->set_no_response(true);
    status->set_error(result.error.message());
  }
  messages::ToProtoTimestamp(clock.WallNow(), status->mutable_ts());
  return true;
}

// A server whose check a stop cut short (its context was cancelled, which
// the error's identity says through any wrapping) was not measured: it is
// logged as any failed check is, but not reported (as silent or otherwise),
// and the service hands it out again. A time-out, the check's own deadline
// included, is a measurement and is reported.
bool CutShort(const log::Logger& logger, const IPAddress& ip, const ntp::CheckResult& result) {
  if (!result.error.Is(ErrCanceled())) return false;
  logger.Info("ntp error", {{"server", ip}, {"err", result.error}});
  return true;
}

// The submission's list is on the heap while the statuses of a batch
// measured on the engine are on the batch's arena, which frees them: the
// list lets go of every element before it is destroyed, and deletes only
// those on the heap. Declared after the list, so that it runs first.
class ReleaseArenaStatuses {
 public:
  explicit ReleaseArenaStatuses(google::protobuf::RepeatedPtrField<v2::ServerStatus>* list) : list_(list) {}
  ReleaseArenaStatuses(const ReleaseArenaStatuses&) = delete;
  ReleaseArenaStatuses& operator=(const ReleaseArenaStatuses&) = delete;
  ~ReleaseArenaStatuses() {
    while (!list_->empty()) {
      v2::ServerStatus* status = list_->UnsafeArenaReleaseLast();
      if (status->GetArena() == nullptr) delete status;
    }
  }

 private:
  google::protobuf::RepeatedPtrField<v2::ServerStatus>* list_;
};

// The largest block of the batch's arena: a status with its submessages
// and ticket takes a few hundred bytes, so a batch of 10,000 takes a few
// dozen blocks rather than hundreds of the default 8 KiB.
constexpr size_t kArenaMaxBlock = 64 * 1024;

// The provider always holds a configuration by the time batches run (the
// loop waits for one); an empty one still yields a clear error from the
// check rather than a crash.
std::shared_ptr<const checkconfig::Config> CurrentConfig(const checkconfig::ConfigGetter& config) {
  std::shared_ptr<const checkconfig::Config> cfg = config.GetConfig();
  if (!cfg) cfg = std::make_shared<const checkconfig::Config>();
  return cfg;
}

// At most this many checks of one batch are under way at once; the rest
// start as these finish. Large enough that a batch of 100,000 servers is
// measured at once (the engines' checks share a few sockets, so descriptors
// do not bound it), small enough that a hostile batch of a million servers
// stays within bounded memory (about 2.8 KiB per check under way, measured
// at 100,000: under 300 MiB for a whole portion).
constexpr size_t kBatchPortion = 102400;
// Traceroutes of one batch run on at most this many threads.
constexpr size_t kMaxTraceWorkers = 16;

// The finished checks of a batch, in the order they finished, by their
// index in the batch. Filled by the engines' completion callbacks; outlives
// them, since the batch waits for every check it started.
class FinishedChecks {
 public:
  struct Entry {
    size_t index;
    ntp::CheckResult result;
  };

  // Runs on an engine thread and never throws: a result that finds no room
  // (out of memory) is counted as lost, so the waiter still knows the check
  // is over.
  void Push(size_t index, ntp::CheckResult result) noexcept {
    std::lock_guard lock(mu_);
    try {
      entries_.push_back({index, std::move(result)});
    } catch (const std::bad_alloc&) {
      ++lost_;
    }
    // The waiter sleeps until as many checks as it asked for are over: one
    // wake-up per kWakeBatch checks rather than one per check.
    if (entries_.size() + lost_ == want_) cv_.notify_one();
  }
  // Waits until `want` (at least 1, at most the checks still under way)
  // checks have finished since the last call and swaps the list with `out`
  // (emptied first), so both vectors keep their capacity from round to
  // round; `*lost` is the number of checks that ended without room for
  // their result since the last call.
  void WaitSome(size_t want, std::vector<Entry>* out, size_t* lost) {
    out->clear();
    std::unique_lock lock(mu_);
    want_ = std::max<size_t>(want, 1);
    cv_.wait(lock, [&] { return entries_.size() + lost_ >= want_; });
    out->swap(entries_);
    *lost = lost_;
    lost_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;  // guarded by mu_
  size_t lost_ = 0;             // guarded by mu_
  size_t want_ = 1;             // guarded by mu_
};

// Finished checks the batch thread collects per wake-up (fewer once fewer
// are under way): a wake-up costs the engine thread a system call and the
// batch thread a switch, while nothing waits for a single result.
constexpr size_t kWakeBatch = 64;

// Measures the untraced servers among the first `count` of the batch with
// `checker`, appending each status to `list` as its check ends; `*cut_short`
// counts the checks a stop cut short, which get no status.
// A measured server's ticket moves from the batch into its status (nothing
// reads it afterwards). Returns early only on an allocation failure, after
// every started check has ended.
Error MeasureOnEngine(const Context& batch_ctx, const log::Logger& logger, v2::GetServersResponse& batch,
                      size_t count, const checkconfig::ConfigGetter& config, ntp::Checker& checker, Clock& clock,
                      google::protobuf::Arena* arena, google::protobuf::RepeatedPtrField<v2::ServerStatus>* list,
                      size_t* cut_short) {
  auto [ctx, cancel] = WithCancel(batch_ctx);
  // Every started check reports to it before this function returns.
  FinishedChecks finished;
  std::vector<FinishedChecks::Entry> taken;
  size_t next = 0;
  size_t outstanding = 0;
  Error failure;
  Error first_local;  // the first check this machine could not carry out
  // Stops the checks under way; the loop still waits for them, and what has
  // been measured is not submitted.
  auto fail_out_of_memory = [&] {
    if (!failure) failure = Error::New("measuring the batch: out of memory");
    cancel();
  };
  while (true) {
    try {
      while (!failure && next < count && outstanding < kBatchPortion) {
        const size_t index = next++;
        const v2::Server& server = batch.servers(static_cast<int>(index));
        if (server.trace()) continue;
        ntp::CheckRequest request;
        request.ctx = ctx;
        request.ip = messages::IP(server);
        request.cfg = CurrentConfig(config);
        request.arena = arena;
        // The callback is small enough for std::function to hold in place.
        checker.Start(std::move(request), [f = &finished, index](ntp::CheckResult r) {
          f->Push(index, std::move(r));
        });
        // Counted once started: a Start that failed (out of memory) calls
        // no callback.
        ++outstanding;
      }
      if (outstanding == 0) break;
      size_t lost = 0;
      finished.WaitSome(std::min(outstanding, kWakeBatch), &taken, &lost);
      // All of them are over, whatever happens to their results below.
      outstanding -= taken.size() + lost;
      if (lost > 0) fail_out_of_memory();
      for (auto& entry : taken) {
        if (failure) break;
        v2::Server& server = *batch.mutable_servers(static_cast<int>(entry.index));
        if (CutShort(logger, messages::IP(server), entry.result)) {
          ++*cut_short;
          continue;
        }
        Error local = entry.result.error.Is(ntp::ErrLocalResource()) ? entry.result.error : Error();
        if (!AddStatus(logger, messages::IP(server), std::move(*server.mutable_ticket()), std::move(entry.result),
                       clock, arena, list) &&
            !first_local) {
          first_local = local;
        }
      }
      taken.clear();
    } catch (const std::bad_alloc&) {
      fail_out_of_memory();
    }
  }
  cancel();
  if (failure) return failure;
  // Nothing measured and every check failed here: a batch of no results
  // would read as a batch without work; it is a failed batch.
  if (list->empty() && first_local && *cut_short == 0) return Error::Wrap("measuring the batch", first_local);
  return Error();
}

// The traceroutes of the traced servers among the first `count`, on a few
// threads while the checks run. Join() waits for all of them.
class TraceJobs {
 public:
  TraceJobs(const Context& batch_ctx, const log::Logger& logger, const v2::GetServersResponse& batch, size_t count,
            const NewTraceFunc& new_trace, size_t stack_size)
      : batch_ctx_(batch_ctx), logger_(logger), new_trace_(new_trace) {
    for (size_t i = 0; i < count; ++i) {
      const v2::Server& server = batch.servers(static_cast<int>(i));
      if (server.trace()) ips_.push_back(messages::IP(server));
    }
    const size_t threads = std::min(ips_.size(), kMaxTraceWorkers);
    for (size_t t = 0; t < threads; ++t) {
      auto worker = WorkerThread::Start([this] { RunAll(); }, stack_size);
      if (!worker.ok()) break;
      workers_.push_back(std::move(*worker));
    }
  }
  ~TraceJobs() { Join(); }

  void Join() {
    RunAll();  // whatever no worker took (none may have started)
    for (auto& worker : workers_) worker.Join();
    workers_.clear();
  }

 private:
  void RunAll() {
    for (size_t i = next_.fetch_add(1); i < ips_.size(); i = next_.fetch_add(1)) {
      RunTraceJob(batch_ctx_, logger_, ips_[i], new_trace_);
    }
  }

  const Context& batch_ctx_;
  const log::Logger& logger_;
  const NewTraceFunc& new_trace_;
  std::vector<IPAddress> ips_;
  std::atomic<size_t> next_{0};
  std::vector<WorkerThread> workers_;
};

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
  ntp::Checker& checker = deps.checker ? *deps.checker : ntp::ProcessChecker();
  const NewTraceFunc new_trace = deps.new_trace ? deps.new_trace : NewTraceFunc(NewSystemTrace);
  const size_t stack_size = deps.worker_stack_size ? deps.worker_stack_size : WorkerThread::kDefaultStackSize;
  const std::string mon_id = ip.String();

  api::Request<v2::GetServersRequest> request;
  request.msg.set_mon_id(mon_id);
  auto servers = client.GetServers(batch_ctx, request);
  if (!servers.ok()) return Error::Wrap("getting server list", servers.error());
  v2::GetServersResponse& batch = servers->msg;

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

  // Before the submission, so that it outlives the list's hold on its
  // statuses.
  google::protobuf::ArenaOptions arena_options;
  arena_options.max_block_size = kArenaMaxBlock;
  google::protobuf::Arena arena(arena_options);
  api::Request<v2::SubmitResultsRequest> submit;
  auto* list = submit.msg.mutable_list();
  ReleaseArenaStatuses release_statuses(list);
  size_t cut_short = 0;
  {
    TraceJobs traces(batch_ctx, logger, batch, server_count, new_trace, stack_size);
    if (Error err =
            MeasureOnEngine(batch_ctx, logger, batch, server_count, config, checker, clock, &arena, list, &cut_short)) {
      return err;
    }
    // The batch waits for its slowest job, traceroutes included.
    traces.Join();
  }

  // Nothing measured (a stop cut every check short): nothing to submit.
  if (cut_short > 0 && list->empty()) return 0;

  logger.Info("submitting");

  submit.msg.set_version(kSubmitVersion);
  submit.msg.set_mon_id(mon_id);
  // The identifier goes back exactly as the service sent it.
  submit.msg.set_batch_id(batch.batch_id());
  const int submitted = submit.msg.list_size();

  auto answer = client.SubmitResults(deps.submit_context ? *deps.submit_context : batch_ctx, submit);
  if (!answer.ok()) return Error::Wrap("SubmitResults", answer.error());
  if (!answer->msg.ok()) return Error::New("SubmitResults not okay");
  return submitted;
}

}  // namespace quorvel::run
