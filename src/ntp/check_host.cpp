#include "ntp/check_host.h"

namespace quorvel::ntp {

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes) {
  return CheckHost(ctx, ip, cfg, std::move(extra_span_attributes), CheckHostDeps{});
}

CheckResult CheckHost(const Context&, const IPAddress&, const checkconfig::Config&, std::vector<trace::Attribute>,
                      const CheckHostDeps&) {
  CheckResult result;
  result.error = Error::New("CheckHost: not implemented");
  return result;
}

std::unique_ptr<monitor::v2::ServerStatus> ntpResponseToApiStatus(const IPAddress&, const Response&, Clock::WallTime) {
  return std::make_unique<monitor::v2::ServerStatus>();
}

}  // namespace quorvel::ntp
