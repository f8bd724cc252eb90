// CheckHost measures one NTP server from this monitor: a short series of
// client-mode queries two seconds apart, each answer classified (kiss codes,
// strata), and the best sample returned as the API's ServerStatus together
// with the NTP client's response record.
//
// It keeps no state between calls and may run from many threads at once; each
// call owns its capture buffer and samples. The configuration and the address
// are only read. The context supplies the logger and the parent span, and
// ends the check: once it is done, a pending query or pause ends at once, no
// further query is sent, and the remaining samples fail with its error.
//
// The queries are carried out by a Checker (checker.h), the process's
// measurement engines unless another is given; the call blocks until the
// check is over.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkconfig/config.h"
#include "common/tracing.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "monitor/v2/monitor_manager.pb.h"
#include "ntp/checker.h"
#include "ntp/response.h"

namespace quorvel::ntp {

// Measures on the process's checker (ProcessChecker()).
CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes = {});
// Measures on `checker`.
CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes, Checker& checker);

// A ServerStatus for an answered sample: address, Ts = `now`, Offset, Rtt,
// Stratum and Leap from the record, NoResponse false. Made on `arena` when
// one is given, else on the heap.
StatusPtr ntpResponseToApiStatus(const IPAddress& ip, const Response& response, Clock::WallTime now,
                                 google::protobuf::Arena* arena = nullptr);

}  // namespace quorvel::ntp
