// The receiving half of W3C trace context and baggage (the sending half is
// trace::InjectHeaders): a context that carries the remote span of a
// "traceparent" value, with the trace state of "tracestate", as the parent
// of the spans started under it, and the members of a "baggage" value.
// Malformed values are ignored, as the W3C recommendations ask: a bad
// traceparent drops the trace context (tracestate with it), a bad
// tracestate drops only the trace state, a bad baggage member only itself.
//
// This is the process's one propagator: HTTP headers and MQTT user
// properties are both read through Extract. Pure functions; safe from any
// thread.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracing.h"
#include "core/context.h"

namespace quorvel::telemetry {

// The carrier keys the propagator reads (and InjectHeaders writes).
inline constexpr std::array<std::string_view, 3> kPropagatorFields = {"traceparent", "tracestate", "baggage"};

// "<version>-<trace-id>-<parent-id>-<flags>": two lowercase hex digits of
// version ("ff" is invalid), 32 and 16 lowercase hex digits of IDs (all
// zero is invalid), two of flags; version 00 has exactly these four fields,
// a later version may append "-..." after them. Blanks and tabs around the
// value are allowed (header OWS). Only the sampled bit of the flags is
// kept: the other bits have no meaning here and are zero when propagated.
std::optional<trace::SpanContext> ParseTraceParent(std::string_view value);

// A tracestate list: at most 32 comma-separated "key=value" members (empty
// members and the blanks around members are skipped), keys as the W3C
// grammar defines them (lowercase simple keys up to 256 characters, or
// tenant@system multi-tenant keys) and unique, values 1 to 256 printable
// ASCII characters without "," and "=" that do not end in a blank. The
// members joined by ","; nullopt when any member is invalid.
std::optional<std::string> ParseTraceState(std::string_view value);

// "k=v;props,k2=v2": keys and values trimmed, values percent-decoded,
// properties dropped; malformed members are skipped.
trace::Baggage ParseBaggage(std::string_view value);

// `ctx` with the remote span (with its trace state) and the baggage of the
// three values; any of them may be empty.
Context Extract(const Context& ctx, std::string_view traceparent, std::string_view tracestate,
                std::string_view baggage);

// The same, with the values looked up by the keys of kPropagatorFields
// (`get` returns "" for a key the carrier does not hold).
Context Extract(const Context& ctx, const std::function<std::string(std::string_view key)>& get);

}  // namespace quorvel::telemetry
