// The receiving half of W3C trace context and baggage (the sending half is
// trace::InjectHeaders): a context that carries the remote span of a
// "traceparent" header as the parent of the spans started under it, and the
// members of a "baggage" header. Malformed headers are ignored, as the W3C
// specifications ask. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/tracing.h"
#include "core/context.h"

namespace quorvel::telemetry {

// "00-<32 hex>-<16 hex>-<2 hex>" (a later version may append fields); all
// zero IDs, upper-case hex and version "ff" are invalid.
std::optional<trace::SpanContext> ParseTraceParent(std::string_view header);
// "k=v;props,k2=v2": keys and values trimmed, values percent-decoded,
// properties dropped; malformed members are skipped.
trace::Baggage ParseBaggage(std::string_view header);

// `ctx` with the remote span and the baggage of the two header values
// (either may be empty).
Context Extract(const Context& ctx, std::string_view traceparent, std::string_view baggage);

}  // namespace quorvel::telemetry
