/*
 * Turns the callback interface of a Checker into a blocking call and builds the API status of an
 * answered sample. CheckHost hands over a request, sleeps on a condition variable and returns the
 * result that the callback left in its stack frame.
 */
#include "ntp/check_host.h"

#include <condition_variable>
#include <mutex>

#include "messages/ip.h"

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
  return CheckHost(ctx, ip, cfg, std::move(extra_span_attributes), ProcessChecker());
}

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes, Checker& checker) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CheckResult> out;
  CheckRequest request;
  request.ctx = ctx;
  request.ip = ip;
  // The configuration is read only when the check starts, while we wait.
  request.cfg = std::shared_ptr<const checkconfig::Config>(std::shared_ptr<void>(), &cfg);
  request.span_attributes = std::move(extra_span_attributes);
  checker.Start(std::move(request), [&](CheckResult result) {
    // Notifying with `mu` held keeps the waiter from returning, and so destroying `cv`, before
    // notify_one is done.
    std::lock_guard lock(mu);
    out = std::move(result);
    cv.notify_one();
  });
  // The checker ends the check when its context ends, so this wait does too.
  std::unique_lock lock(mu);
  // The predicate covers a result delivered before the wait begins, as well as spurious wake-ups.
  cv.wait(lock, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace quorvel::ntp
