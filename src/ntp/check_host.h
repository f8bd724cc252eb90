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
// The queries are carried out by the process's measurement engine
// (engine.h); the call blocks until the check is over. Given a query
// function (tests), the call drives the check itself on the calling thread.
#pragma once

#include <functional>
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
#include "ntp/query.h"
#include "ntp/response.h"

namespace quorvel::ntp {

// Deletes a status made on the heap; one made on a protobuf arena is the
// arena's to free. Converts from std::default_delete, so a heap status made
// with std::make_unique can be stored as one.
struct StatusDeleter {
  StatusDeleter() = default;
  StatusDeleter(std::default_delete<monitor::v2::ServerStatus>) {}  // NOLINT: implicit by design
  void operator()(monitor::v2::ServerStatus* status) const {
    if (status != nullptr && status->GetArena() == nullptr) delete status;
  }
};
using StatusPtr = std::unique_ptr<monitor::v2::ServerStatus, StatusDeleter>;

struct CheckResult {
  // Null for a refused address. On the arena the check was given, if any
  // (Engine::Request::arena), which must then outlive the result.
  StatusPtr status;
  // The chosen sample's record; absent for a refused address or when every
  // query failed.
  std::optional<Response> response;
  // Empty for an accepted sample. When the chosen sample got no answer
  // (time-out, refused, unreachable) it is "network: <reason>" and carries
  // ErrorKind::kNetwork (Error::Find), the reason as its cause.
  Error error;
};

// One query to `address` (text such as "198.51.100.10" or "[2001:db8::1]:123").
using QueryFunc = std::function<Result<Response>(const std::string& address, const QueryOptions& options)>;

// What CheckHost talks to; tests replace both.
struct CheckHostDeps {
  QueryFunc query;       // null: the measurement engine's own queries
  Clock* clock = nullptr;  // null: RealClock(); paces samples and stamps Ts
};

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes = {});
CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes, const CheckHostDeps& deps);

// A ServerStatus for an answered sample: address, Ts = `now`, Offset, Rtt,
// Stratum and Leap from the record, NoResponse false. Made on `arena` when
// one is given, else on the heap.
StatusPtr ntpResponseToApiStatus(const IPAddress& ip, const Response& response, Clock::WallTime now,
                                 google::protobuf::Arena* arena = nullptr);

}  // namespace quorvel::ntp
