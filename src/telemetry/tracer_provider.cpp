/*
 * Turns started spans into finished SpanData records for the batch processor. StartSpan picks the
 * IDs and the sampling decision and returns either a non-recording span or a RecordingSpan, which
 * gathers changes under its own mutex. End closes the span once and moves its data through OnEnd
 * to the processor. An atomic flag, set by Shutdown, stops both new recordings and the hand-over
 * of spans still open.
 */
#include "telemetry/tracer_provider.h"

#include <mutex>

#include "telemetry/ids.h"

namespace quorvel::telemetry {

namespace {

// Shares ownership of the provider, which therefore outlives its open spans. Nothing ends a span
// on destruction: without a call to End its data is never exported. After End the setters do
// nothing.
class RecordingSpan : public trace::Span {
 public:
  RecordingSpan(std::shared_ptr<RecordingTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), context_(data.context), data_(std::move(data)) {}

  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }
  trace::SpanContext GetContext() const override { return context_; }

  void SetName(std::string name) override {
    std::lock_guard lock(mu_);
    if (!ended_) data_.name = std::move(name);
  }

  void SetAttributes(const std::vector<trace::Attribute>& attributes) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // The last value of a key wins and keeps the first position, also within one call: [a=1] with
    // {a=2, b=3, b=4} becomes [a=2, b=4].
    for (const auto& a : attributes) {
      bool replaced = false;
      for (auto& existing : data_.attributes) {
        if (existing.key == a.key) {
          existing.value = a.value;
          replaced = true;
          break;
        }
      }
      if (!replaced) data_.attributes.push_back(a);
    }
  }

  void AddEvent(std::string name, const std::vector<trace::Attribute>& attributes) override {
    // Read before taking the lock, so waiting for another thread does not shift the event's time.
    WallTime now = provider_->clock().WallNow();
    std::lock_guard lock(mu_);
    if (ended_) return;
    // With 130 events, the first 128 are kept and dropped_events ends at 2.
    if (data_.events.size() >= RecordingTracerProvider::kMaxEventsPerSpan) {
      ++data_.dropped_events;
      return;
    }
    data_.events.push_back(SpanEvent{std::move(name), now, attributes});
  }

  void SetError(std::string description) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.status = StatusCode::kError;
    data_.status_message = std::move(description);
  }

  // Adds an event only and leaves the status alone; a failed span also needs SetError. The event
  // counts towards the limit per span.
  void RecordError(const Error& err) override {
    if (!err) return;
    AddEvent("exception", {trace::Attribute("exception.message", err.message())});
  }

  void End() override {
    WallTime now = provider_->clock().WallNow();
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end = now;
      // Moves the data out under the lock; ended_ keeps every later call away from the emptied
      // data_. The hand-over follows after the lock is released, so the processor never runs under
      // it.
      done = std::move(data_);
    }
    provider_->OnEnd(std::move(done));
  }

 private:
  std::shared_ptr<RecordingTracerProvider> provider_;
  // Must stay declared before data_: members are initialised in this order, and the constructor
  // copies the context before moving `data`. Being const, it is read without the lock and stays
  // valid after End.
  const trace::SpanContext context_;
  mutable std::mutex mu_;
  SpanData data_;      // GUARDED_BY(mu_)
  bool ended_ = false;  // GUARDED_BY(mu_)
};

}  // namespace

// Keeps a reference to the clock, so a clock passed in must outlive the provider and its spans.
RecordingTracerProvider::RecordingTracerProvider(std::shared_ptr<BatchProcessor<SpanData>> processor,
                                                 Clock* clock)
    : processor_(std::move(processor)), clock_(clock ? *clock : RealClock()) {}

std::shared_ptr<trace::Span> RecordingTracerProvider::StartSpan(std::string_view tracer_name, std::string name,
                                                                const trace::SpanContext& parent,
                                                                const trace::StartOptions& options) {
  trace::SpanContext sc;
  sc.trace_id = parent.IsValid() ? parent.trace_id : NewTraceId();
  sc.span_id = NewSpanId();
  sc.trace_state = parent.IsValid() ? parent.trace_state : std::string();
  // Parent-based sampling: a trace its caller did not sample stays
  // unsampled here (and says so to the next hop); every other is recorded.
  const bool sampled = !parent.IsValid() || (parent.flags & 0x01) != 0;
  // Only the sampled bit is passed on: parent flags 0x03 give 0x01, and 0x02 gives 0x00.
  sc.flags = sampled ? 0x01 : 0x00;
  if (!sampled || shut_down_.load()) return trace::NonRecordingSpan(sc);
  SpanData data;
  data.scope = std::string(tracer_name);
  data.name = std::move(name);
  data.context = sc;
  if (parent.IsValid()) data.parent_span_id = parent.span_id;
  data.kind = options.kind;
  data.start = clock_.WallNow();
  data.attributes = options.attributes;
  return std::make_shared<RecordingSpan>(shared_from_this(), std::move(data));
}

void RecordingTracerProvider::OnEnd(SpanData data) {
  if (shut_down_.load()) return;
  processor_->Add(std::move(data));
}

Error RecordingTracerProvider::Shutdown(const Context& ctx) {
  // The flag is set before the processor stops, and only the first caller gets past it. A later
  // call returns no error at once, even while the first is still exporting.
  if (shut_down_.exchange(true)) return Error();
  return processor_->Shutdown(ctx);
}

Error RecordingTracerProvider::ForceFlush(const Context& ctx) { return processor_->ForceFlush(ctx); }

}  // namespace quorvel::telemetry
