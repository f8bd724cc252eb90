// doMonitorBatch is one unit of the monitor's work for one protocol: ask the
// monitor API for a batch of servers, measure all of them at the same time
// through a Checker (the process's measurement engines, ntp/engine.h; at
// most a bounded portion of a huge batch at once), and submit the results under the batch's identifier.
// Traced servers get a traceroute on one of a few worker threads instead.
// It neither retries nor waits; the protocol loop (MonitorLoop, monitor_loop.h)
// paces it.
//
// A call waits for all its checks and joins its workers before it returns;
// nothing outlives it except the configuration handed to the provider. Calls for
// different protocols may run at the same time; the client and the provider
// must be safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/monitor_service.h"
#include "checkconfig/configger.h"
#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "netpath/traceroute_line.h"
#include "ntp/checker.h"
#include "state/app_config.h"

namespace quorvel::run {

// Submissions carry this result format version.
inline constexpr int kSubmitVersion = 4;
// In once mode a batch larger than kOnceBatchLimit is cut to its first
// kOnceBatchKeep servers.
inline constexpr size_t kOnceBatchLimit = 10;
inline constexpr size_t kOnceBatchKeep = 9;

// One traceroute of a traced server, as batch processing drives it.
class TraceRun {
 public:
  virtual ~TraceRun() = default;
  virtual Error Start(const Context& ctx) = 0;
  // Every hop record until the trace ends; failures are records with Err.
  virtual std::vector<netpath::TraceRouteLine> ReadAll() = 0;
};

using NewTraceFunc = std::function<Result<std::unique_ptr<TraceRun>>(const IPAddress& ip)>;

// What batch processing talks to besides the API client. Null members take
// the real ones: the process's measurement engines, netpath::Traceroute,
// RealClock().
struct BatchDeps {
  ntp::Checker* checker = nullptr;  // measures the untraced servers
  NewTraceFunc new_trace;
  Clock* clock = nullptr;  // stamps each result's Ts
  size_t worker_stack_size = 0;  // traceroute workers; 0: WorkerThread::kDefaultStackSize
  // The submission's context when it must outlast the batch's (an orderly
  // stop cuts the measurements short before it cuts the submission); none:
  // the batch's own.
  std::optional<Context> submit_context;
};

// The real traceroute runner (netpath::Traceroute) behind TraceRun.
Result<std::unique_ptr<TraceRun>> NewSystemTrace(const IPAddress& ip);

// Returns the number of results submitted; 0 without error means the service
// had no servers for this monitor. `status` is not used. In once mode large
// batches are cut (see kOnceBatchLimit).
Result<int> doMonitorBatch(const Context& ctx, const state::MonitorsStatus& status, const IPAddress& ip,
                           const api::MonitorServiceClient& client, checkconfig::ConfigProvider& config,
                           bool once, const BatchDeps& deps = {});

}  // namespace quorvel::run
