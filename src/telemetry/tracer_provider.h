// RecordingTracerProvider is the recording side of the span API
// (common/tracing.h): every span gets fresh random IDs (a child keeps its
// parent's trace ID and links to the parent's span ID), records its name,
// kind, attributes, events and status, and is handed to the batch processor
// as SpanData when it ends. Sampling follows the parent: a root span and
// the child of a sampled parent are recorded; the child of a parent whose
// sampled flag is clear (a remote caller that does not sample) records
// nothing but carries the trace on. Children keep the parent's trace state.
//
// Installed process-wide by SetupSDK. Safe for concurrent use; a span may be
// ended from any thread (its own state is locked).
#pragma once

#include <atomic>
#include <memory>

#include "common/tracing.h"
#include "core/clock.h"
#include "telemetry/batch_processor.h"

namespace quorvel::telemetry {

class RecordingTracerProvider : public trace::TracerProvider,
                                public std::enable_shared_from_this<RecordingTracerProvider> {
 public:
  // Events beyond this many per span are dropped and counted: a long span
  // that logs in a loop must not grow without bound.
  static constexpr size_t kMaxEventsPerSpan = 128;

  RecordingTracerProvider(std::shared_ptr<BatchProcessor<SpanData>> processor, Clock* clock = nullptr);

  std::shared_ptr<trace::Span> StartSpan(std::string_view tracer_name, std::string name,
                                         const trace::SpanContext& parent,
                                         const trace::StartOptions& options) override;

  // Ends the processor (exports what is queued); spans started afterwards
  // record nothing. Idempotent.
  Error Shutdown(const Context& ctx);
  Error ForceFlush(const Context& ctx);

  // For the spans: hands a finished span on unless shut down.
  void OnEnd(SpanData data);
  Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<BatchProcessor<SpanData>> processor_;
  Clock& clock_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace quorvel::telemetry
