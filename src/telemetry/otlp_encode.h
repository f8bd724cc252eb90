// Encoding of finished spans and log records into the OTLP export requests
// (proto/otlp), grouped by instrumentation scope under one resource. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/span_data.h"

namespace quorvel::telemetry {

namespace otlp_collector_trace = ::opentelemetry::proto::collector::trace::v1;
namespace otlp_collector_logs = ::opentelemetry::proto::collector::logs::v1;

otlp_collector_trace::ExportTraceServiceRequest EncodeSpans(const Resource& resource,
                                                            const std::vector<SpanData>& spans);
otlp_collector_logs::ExportLogsServiceRequest EncodeLogs(const Resource& resource,
                                                         const std::vector<LogData>& records);
// As above, into an empty `req` (for example one allocated on an arena, which
// saves the many small allocations of a large batch).
void EncodeSpansInto(const Resource& resource, const std::vector<SpanData>& spans,
                     otlp_collector_trace::ExportTraceServiceRequest* req);
void EncodeLogsInto(const Resource& resource, const std::vector<LogData>& records,
                    otlp_collector_logs::ExportLogsServiceRequest* req);

// OTLP severity numbers: DEBUG 5, INFO 9, WARN 13, ERROR 17.
int SeverityNumber(log::Level level);

}  // namespace quorvel::telemetry
