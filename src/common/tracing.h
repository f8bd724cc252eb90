// The span API of the agent. Every span comes from the tracer named
// "quorvel-tracer" on the process-wide TracerProvider; until telemetry is set
// up that provider records nothing, and Start() still returns a usable context
// and span. A recording provider and its exporter plug in later through
// SetTracerProvider() without touching callers.
//
// All functions are safe from any thread. A Span is used by the task that
// started it; End() must be called exactly once when the work ends (SpanEnder
// does it on scope exit).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quorvel::trace {

inline constexpr std::string_view kTracerName = "quorvel-tracer";

// A string array is what resource attributes such as process.command_args
// hold; span attributes use the scalar kinds.
using AttributeValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

struct Attribute {
  std::string key;
  AttributeValue value;

  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, double v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  template <typename T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  Attribute(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
};

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;
  // The W3C tracestate of the trace, as list members joined by ","; empty
  // when there is none. Children carry their parent's.
  std::string trace_state;

  bool IsValid() const;
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual bool IsRecording() const = 0;
  virtual SpanContext GetContext() const = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetAttributes(const std::vector<Attribute>& attributes) = 0;
  virtual void AddEvent(std::string name, const std::vector<Attribute>& attributes) = 0;
  // Marks the span as failed with `description`.
  virtual void SetError(std::string description) = 0;
  // Adds an "exception" event for `err` (it does not change the status).
  virtual void RecordError(const Error& err) = 0;
  virtual void End() = 0;
};

// Creates spans. Implementations must be safe for concurrent use.
class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Span> StartSpan(std::string_view tracer_name, std::string name,
                                          const SpanContext& parent,
                                          const StartOptions& options) = 0;
};

// Installs the process-wide provider; null restores the no-op provider.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();

// The tracer named "quorvel-tracer", looked up on the current provider at
// every call.
class Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                  const StartOptions& options = {}) const;
};
Tracer GetTracer();

// Starts a span named `name` as a child of the span in `ctx` (a root span when
// there is none) and returns the context carrying it, and the span.
std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                const StartOptions& options = {});

// The span carried by `ctx`, or a non-recording span with no valid context.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// A span that records nothing but carries `sc`, so trace context propagates
// even while no recording provider is installed.
std::shared_ptr<Span> NonRecordingSpan(const SpanContext& sc);

// Trace baggage: ordered members, carried by the context.
using Baggage = std::vector<std::pair<std::string, std::string>>;
Context ContextWithBaggage(const Context& ctx, Baggage baggage);
Baggage BaggageFromContext(const Context& ctx);

// W3C trace context: the "traceparent" header value for a valid span context
// (empty otherwise), and the "baggage" header value (empty when none).
std::string FormatTraceParent(const SpanContext& sc);
std::string FormatBaggage(const Baggage& baggage);
// Adds traceparent, tracestate and baggage headers for the span and baggage
// in `ctx` (each only when there is something to send). The receiving half
// is telemetry::Extract.
void InjectHeaders(const Context& ctx, std::map<std::string, std::string>* headers);

// Ends the span when leaving scope.
class SpanEnder {
 public:
  explicit SpanEnder(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  ~SpanEnder() {
    if (span_) span_->End();
  }
  SpanEnder(const SpanEnder&) = delete;
  SpanEnder& operator=(const SpanEnder&) = delete;

 private:
  std::shared_ptr<Span> span_;
};

}  // namespace quorvel::trace
