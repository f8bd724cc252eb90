#include "cmd/check_command.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>

#include "common/logger.h"
#include "common/tracing.h"
#include "messages/ip.h"
#include "ntp/check_host.h"
#include "ntp/check_report.h"
#include "ntp/checker.h"

namespace quorvel::ntp {
namespace {

// How a status reads in a log line (addresses and durations as text rather
// than raw bytes and proto fields).
struct StatusText {
  const monitor::v2::ServerStatus& status;

  std::string String() const {
    std::string out = "ip=" + messages::bytesToIP(status.ip_bytes()).String();
    if (status.has_ts()) out += " ts=" + log::FormatTimeNanos(messages::FromProtoTimestamp(status.ts()));
    if (status.has_offset()) out += " offset=" + log::FormatDuration(messages::FromProtoDuration(status.offset()));
    if (status.has_rtt()) out += " rtt=" + log::FormatDuration(messages::FromProtoDuration(status.rtt()));
    out += " stratum=" + std::to_string(status.stratum());
    out += " leap=" + std::to_string(status.leap());
    out += std::string(" no_response=") + (status.no_response() ? "true" : "false");
    if (!status.error().empty()) out += " error=" + status.error();
    return out;
  }
};

// The results of the command's checks, each handed over by the engine's
// thread when its check ends and taken, in the order given, by the command.
class Results {
 public:
  explicit Results(size_t count) : results_(count), done_(count, false) {}

  void Finish(size_t index, CheckResult result) {
    std::lock_guard lock(mu_);
    results_[index] = std::move(result);
    done_[index] = true;
    changed_.notify_all();
  }
  // Blocks until check `index` has ended. Each check ends once its context
  // does (Ctrl-C), so this wait ends with it too.
  CheckResult Take(size_t index) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_[index]; });
    return std::move(results_[index]);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<CheckResult> results_;  // guarded by mu_
  std::vector<bool> done_;            // guarded by mu_
};

// The log records of one server: "returned error", "status", "response".
void LogResult(const log::Logger& logger, const Context& ctx, const ServerReport& report) {
  const CheckResult& result = report.result;
  if (Outcome(report) == CheckOutcome::kNotMeasured) {
    // What the interrupted check left would read as a silent server.
    logger.InfoContext(ctx, "returned error", {{"err", Error::Wrap("not measured", result.error)}});
    logger.InfoContext(ctx, "status", {{"status", nullptr}});
    logger.InfoContext(ctx, "response", {{"resp", nullptr}});
    return;
  }
  if (result.error) logger.InfoContext(ctx, "returned error", {{"err", result.error}});
  logger.InfoContext(ctx, "status",
                     {{"status", result.status ? log::Value(StatusText{*result.status}) : log::Value(nullptr)}});
  logger.InfoContext(ctx, "response",
                     {{"resp", result.response ? log::Value(*result.response) : log::Value(nullptr)}});
}

}  // namespace

Error RunCheckCommand(const Context& root, const std::vector<std::string>& ips, const CheckCommandOptions& options,
                      std::ostream& out, Clock& clock) {
  const log::Logger logger = log::Setup();
  auto [deadline_ctx, cancel] = WithTimeout(root, std::chrono::seconds(60), clock);
  auto [ctx, span] = trace::Start(deadline_ctx, "api-test");
  trace::SpanEnder end_span(span);
  // The deadline bounds the command's span and log records, not the checks:
  // they run on the process's own context (a signal still ends them) inside
  // the command's span.
  const Context check_ctx = trace::ContextWithSpan(root, span);

  // Empty: three samples per server, sent from whatever address the system
  // picks.
  const auto cfg = std::make_shared<const checkconfig::Config>();
  std::vector<ServerReport> reports(ips.size());
  Results results(ips.size());
  for (size_t i = 0; i < ips.size(); ++i) {
    reports[i].given = ips[i];
    Result<IPAddress> ip = IPAddress::Parse(ips[i]);
    if (!ip.ok()) {
      logger.ErrorContext(ctx, "could not parse IP", {{"ip", ips[i]}, {"err", ip.error()}});
      reports[i].parse_error = ip.error();
      results.Finish(i, CheckResult{});
      continue;
    }
    reports[i].ip = *ip;
    CheckRequest request;
    request.ctx = check_ctx;
    request.ip = *ip;
    request.cfg = cfg;
    try {
      ProcessChecker().Start(std::move(request), [&results, i](CheckResult r) { results.Finish(i, std::move(r)); });
    } catch (const std::bad_alloc&) {
      // Start calls no callback when it cannot take the check.
      results.Finish(i, CheckResult{nullptr, std::nullopt, Error::New("out of memory")});
    }
  }

  size_t measured = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    ServerReport& report = reports[i];
    report.result = results.Take(i);
    if (report.ip) LogResult(logger, ctx, report);
    if (Outcome(report) == CheckOutcome::kMeasured) ++measured;
    out << (options.json ? JsonLine(report) : SummaryLine(report)) << '\n'
        << std::flush;
  }
  cancel();
  logger.InfoContext(ctx, "check done");
  if (options.exit_status && measured < reports.size()) {
    return Error::New("not every server was measured: " + std::to_string(measured) + " of " +
                      std::to_string(reports.size()));
  }
  return Error();
}

}  // namespace quorvel::ntp
