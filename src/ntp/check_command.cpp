#include "ntp/check_command.h"

#include "common/logger.h"
#include "common/tracing.h"
#include "messages/ip.h"
#include "ntp/check_host.h"

namespace quorvel::ntp {
namespace {

// How a status reads in a log line (addresses and durations as text rather
// than raw bytes and proto fields).
struct StatusText {
  // Only a reference is held, so the ServerStatus must outlive this object.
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

}  // namespace

Error RunCheckCommand(const Context& root, const std::vector<std::string>& ips, Clock& clock) {
  const log::Logger logger = log::Setup();
  auto [deadline_ctx, cancel] = WithTimeout(root, std::chrono::seconds(60), clock);
  auto [ctx, span] = trace::Start(deadline_ctx, "api-test");
  trace::SpanEnder end_span(span);
  const Context check_ctx = trace::ContextWithSpan(root, span);

  // Empty: three samples per server, sent from whatever address the system
  // picks.
  const checkconfig::Config cfg;
  for (const std::string& text : ips) {
    Result<IPAddress> ip = IPAddress::Parse(text);
    if (!ip.ok()) {
      logger.ErrorContext(ctx, "could not parse IP", {{"ip", text}, {"err", ip.error()}});
      continue;
    }
    // The deadline bounds the command's span and log records, not a check
    // under way: each check runs on the process's own context (a signal
    // still ends it) inside the command's span.
    CheckResult result = CheckHost(check_ctx, *ip, cfg);
    if (result.error) logger.InfoContext(ctx, "returned error", {{"err", result.error}});
    logger.InfoContext(ctx, "status",
                       {{"status", result.status ? log::Value(StatusText{*result.status}) : log::Value(nullptr)}});
    logger.InfoContext(ctx, "response",
                       {{"resp", result.response ? log::Value(*result.response) : log::Value(nullptr)}});
  }
  cancel();
  logger.InfoContext(ctx, "check done");
  return Error();
}

}  // namespace quorvel::ntp
