// The standard exporters chosen by name: "console" writes each span or log
// record as one JSON line to standard output; "none" discards everything.
// Both are safe for concurrent use (console lines are written whole under a
// lock).
#pragma once

#include <memory>

#include "telemetry/exporter.h"

namespace quorvel::telemetry {

std::shared_ptr<SpanExporter> NewConsoleSpanExporter(Resource resource);
std::shared_ptr<LogExporter> NewConsoleLogExporter(Resource resource);
std::shared_ptr<SpanExporter> NewNoneSpanExporter();
std::shared_ptr<LogExporter> NewNoneLogExporter();

// The error for an OTEL_TRACES_EXPORTER or OTEL_LOGS_EXPORTER value that
// names no exporter.
inline constexpr char kUnknownExporterText[] = "unknown exporter or metrics producer";

}  // namespace quorvel::telemetry
