// When and how long an OTLP exporter waits before it sends a failed export
// again. Only failures the collector itself calls temporary are retried:
// HTTP 429, 502, 503 and 504, and the gRPC codes CANCELLED,
// DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, ABORTED, OUT_OF_RANGE, UNAVAILABLE
// and DATA_LOSS. A collector that cannot be reached at all, or that refuses
// the data, is not retried: the next batch tries again anyway.
//
// The waits grow exponentially with jitter, a Retry-After the collector
// gives is honoured when it is longer, and an export gives up once the next
// wait would take it past max_elapsed_time. The waits run on `clock` and end
// with the export's context, so the batch processor's queue bound and
// shutdown bound hold while an export is being retried.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/clock.h"

namespace quorvel::telemetry {

struct ExportRetry {
  Clock* clock = nullptr;  // null: the real clock
  bool enabled = true;
  Clock::Duration initial_interval = std::chrono::seconds(1);
  Clock::Duration max_interval = std::chrono::seconds(30);
  Clock::Duration max_elapsed_time = std::chrono::minutes(1);
};

bool RetryableHttpStatus(int status);
bool RetryableGrpcCode(int code);

// A Retry-After value: delay-seconds, or an HTTP date (IMF-fixdate) read
// against `now`; a date in the past is no wait. nullopt when malformed.
std::optional<Clock::Duration> ParseRetryAfter(std::string_view value, Clock::WallTime now);

}  // namespace quorvel::telemetry
