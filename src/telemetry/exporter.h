// The exporter interface of both signals: a batch processor hands an exporter
// whole batches from its one worker thread; Shutdown may come from another
// thread and ends the exporter (later exports fail at once). Export and
// Shutdown end early when their context is cancelled.
//
// Implementations must be safe for a concurrent Export and Shutdown.
#pragma once

#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "telemetry/span_data.h"

namespace quorvel::telemetry {

template <typename T>
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual Error Export(const Context& ctx, const std::vector<T>& batch) = 0;
  // Idempotent.
  virtual Error Shutdown(const Context& ctx) = 0;
};

using SpanExporter = Exporter<SpanData>;
using LogExporter = Exporter<LogData>;

// The error of an export after Shutdown.
const Error& ErrExporterShutdown();  // "exporter is shut down"

}  // namespace quorvel::telemetry
