/*
 * Carries the current span and baggage in a Context, starts child spans through a replaceable
 * provider, and writes both as outgoing headers. Starting a span takes the parent from the
 * context, asks the provider for a child and returns a new context holding it, which must be
 * passed on for later spans to nest under it. Until SetTracerProvider() installs another provider,
 * spans record nothing but keep the parent's ids.
 */
#include "common/tracing.h"

#include <mutex>

namespace quorvel::trace {

namespace {

const ContextKey<std::shared_ptr<Span>> kSpanKey{"span"};
const ContextKey<Baggage> kBaggageKey{"baggage"};

std::string Hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x0a gives "0a" and the output has two digits for each byte.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

class NoopSpan : public Span {
 public:
  explicit NoopSpan(SpanContext sc) : sc_(sc) {}
  bool IsRecording() const override { return false; }
  SpanContext GetContext() const override { return sc_; }
  void SetName(std::string) override {}
  void SetAttributes(const std::vector<Attribute>&) override {}
  void AddEvent(std::string, const std::vector<Attribute>&) override {}
  void SetError(std::string) override {}
  void RecordError(const Error&) override {}
  void End() override {}

 private:
  SpanContext sc_;
};

class NoopProvider : public TracerProvider {
 public:
  std::shared_ptr<Span> StartSpan(std::string_view, std::string, const SpanContext& parent,
                                  const StartOptions&) override {
    // Like the reference no-op tracer: the child carries the parent's
    // context so propagation keeps working.
    return std::make_shared<NoopSpan>(parent);
  }
};

std::mutex provider_mu;
// Callers hold provider_mu while they use the reference. The local static is built at first use,
// so the slot holds a no-op provider even before anything is set.
std::shared_ptr<TracerProvider>& ProviderSlot() {
  static std::shared_ptr<TracerProvider> provider = std::make_shared<NoopProvider>();
  return provider;
}

}  // namespace

// Both ids need at least one nonzero byte; a default span context with zeroed ids counts as no
// trace.
bool SpanContext::IsValid() const {
  bool trace_nonzero = false, span_nonzero = false;
  for (auto b : trace_id) trace_nonzero |= b != 0;
  for (auto b : span_id) span_nonzero |= b != 0;
  return trace_nonzero && span_nonzero;
}

std::string SpanContext::TraceIdHex() const { return Hex(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id.data(), span_id.size()); }

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(provider_mu);
  // Null puts the no-op provider back, so GetTracerProvider() has no null case for Start() to
  // check.
  ProviderSlot() = provider ? std::move(provider) : std::make_shared<NoopProvider>();
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard lock(provider_mu);
  return ProviderSlot();
}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& ctx, std::string name,
                                                        const StartOptions& options) const {
  SpanContext parent = SpanFromContext(ctx)->GetContext();
  // GetTracerProvider() returns a copy and releases its lock first, so StartSpan() runs without
  // provider_mu held.
  auto span = GetTracerProvider()->StartSpan(kTracerName, std::move(name), parent, options);
  return {ContextWithSpan(ctx, span), span};
}

Tracer GetTracer() { return Tracer(); }

std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                const StartOptions& options) {
  return GetTracer().Start(ctx, std::move(name), options);
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  // A missing key and a stored null pointer both fall through to one shared no-op span, so callers
  // may use the result without a null check.
  if (const auto* span = ctx.Value(kSpanKey); span && *span) return *span;
  static const std::shared_ptr<Span> empty = std::make_shared<NoopSpan>(SpanContext{});
  return empty;
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, kSpanKey, std::move(span));
}

std::shared_ptr<Span> NonRecordingSpan(const SpanContext& sc) { return std::make_shared<NoopSpan>(sc); }

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return WithValue(ctx, kBaggageKey, std::move(baggage));
}

Baggage BaggageFromContext(const Context& ctx) {
  if (const auto* b = ctx.Value(kBaggageKey)) return *b;
  return {};
}

std::string FormatTraceParent(const SpanContext& sc) {
  if (!sc.IsValid()) return "";
  // The flags byte is also written as two hex digits, so flags of 1 end the header in "-01".
  return "00-" + sc.TraceIdHex() + "-" + sc.SpanIdHex() + "-" + Hex(&sc.flags, 1);
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  for (const auto& [k, v] : baggage) {
    // The comma goes before each member but the first: a=1 and b=2 give "a=1,b=2".
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  return out;
}

void InjectHeaders(const Context& ctx, std::map<std::string, std::string>* headers) {
  std::string tp = FormatTraceParent(SpanFromContext(ctx)->GetContext());
  // The trace state is sent only along with a valid parent. Baggage below does not depend on the
  // span, and an empty value adds no header.
  if (!tp.empty()) {
    (*headers)["traceparent"] = tp;
    const std::string state = SpanFromContext(ctx)->GetContext().trace_state;
    if (!state.empty()) (*headers)["tracestate"] = state;
  }
  std::string bg = FormatBaggage(BaggageFromContext(ctx));
  if (!bg.empty()) (*headers)["baggage"] = bg;
}

}  // namespace quorvel::trace
