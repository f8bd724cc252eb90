// Checker is what measures NTP servers for the rest of the agent: start a
// check of one server (CheckHost's measurement: its samples, pauses and
// classification) and get its result through a completion. The process's
// pool of measurement engines (engine.h) is the checker of production;
// CheckHost (check_host.h) is the blocking call on top of any checker.
//
// Start is safe from any thread. The completion runs once per check, on
// whatever thread the checker finishes it (an engine's thread, or the
// caller's own inside Start when the check ends at once): it must be quick
// and must not start another check and wait for it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "checkconfig/config.h"
#include "common/tracing.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "monitor/v2/monitor_manager.pb.h"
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
  // (CheckRequest::arena), which must then outlive the result.
  StatusPtr status;
  // The chosen sample's record; absent for a refused address or when every
  // query failed.
  std::optional<Response> response;
  // Empty for an accepted sample. When the chosen sample got no answer
  // (time-out, refused, unreachable) it is "network: <reason>" and carries
  // ErrorKind::kNetwork (Error::Find), the reason as its cause. When this
  // machine could not make the queries at all (no descriptor, no memory, a
  // source address that cannot be bound) it carries ErrLocalResource()
  // (query_socket.h): then nothing is known about the server.
  Error error;
};

struct CheckRequest {
  // Ends the check: once it is done, a pending wait ends at once, no further
  // query is sent, and the samples still to come fail with its error. It
  // also carries the logger and the parent span.
  Context ctx;
  IPAddress ip;
  std::shared_ptr<const checkconfig::Config> cfg;  // required; only read
  std::vector<trace::Attribute> span_attributes;
  // Where the result's status is made (null: the heap). The arena must
  // outlive the result; a batch gives its submission's, so that statuses
  // made here are neither allocated one by one nor freed by another thread.
  google::protobuf::Arena* arena = nullptr;
};

using CheckDone = std::function<void(CheckResult)>;

class Checker {
 public:
  virtual ~Checker() = default;
  // Starts a check; `done` gets its result once it is over.
  virtual void Start(CheckRequest request, CheckDone done) = 0;
};

// The checker of the process: its measurement engines, started at first use
// and never stopped.
Checker& ProcessChecker();

}  // namespace quorvel::ntp
