#include "ntp/check_host.h"

#include "messages/ip.h"
#include "ntp/check_run.h"
#include "ntp/engine.h"

namespace quorvel::ntp {

StatusPtr ntpResponseToApiStatus(const IPAddress& ip, const Response& response, Clock::WallTime now,
                                 google::protobuf::Arena* arena) {
  StatusPtr status(google::protobuf::Arena::CreateMessage<monitor::v2::ServerStatus>(arena));
  messages::SetIP(status.get(), ip);
  messages::ToProtoTimestamp(now, status->mutable_ts());
  messages::ToProtoDuration(response.ClockOffset, status->mutable_offset());
  messages::ToProtoDuration(response.RTT, status->mutable_rtt());
  status->set_stratum(response.Stratum);
  status->set_leap(response.Leap);
  status->set_no_response(false);
  return status;
}

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes) {
  return CheckHost(ctx, ip, cfg, std::move(extra_span_attributes), CheckHostDeps{});
}

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes, const CheckHostDeps& deps) {
  Clock& clock = deps.clock != nullptr ? *deps.clock : RealClock();
  if (!deps.query) return Engine::Default().Check(ctx, ip, cfg, std::move(extra_span_attributes), &clock);

  // A query function of the caller's: driven here, on the caller's thread.
  CheckRun run(ctx, ip, cfg, std::move(extra_span_attributes), clock);
  while (!run.finished()) {
    if (run.next_sample() > 0) (void)clock.Sleep(ctx, kSampleSpacing);  // an ended ctx is read below
    // Once the context has ended no new query is sent; the remaining
    // samples fail with its error.
    if (Error done = ctx.Err()) {
      run.FailRest(done);
      break;
    }
    run.OnAnswer(deps.query(run.address(), run.options()));
  }
  return run.TakeResult();
}

}  // namespace quorvel::ntp
