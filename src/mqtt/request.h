// Decoding of on-demand requests: the "ntp" request payload and the remote
// trace context carried in a request's user properties. Every input here
// comes from the network: nothing is trusted, nothing may crash, and memory
// stays bounded (payloads beyond kMaxRequestPayload are refused before any
// parsing, and the JSON is read as a stream without building a document).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/tracing.h"
#include "core/error.h"
#include "mqtt/message.h"

namespace quorvel::mqtt {

inline constexpr size_t kMaxRequestPayload = 64 * 1024;

// The "IP" member (name matched in any letter case; the last match wins) of
// the JSON object in `payload`, as text; empty when the member is absent or
// null. Fails for anything but a JSON object, a non-text "IP" member, and
// payloads longer than kMaxRequestPayload.
Result<std::string> DecodeNTPRequest(std::string_view payload);

// The W3C trace-context fields of the process's propagator.
inline constexpr const char* kTraceParentField = "traceparent";
inline constexpr const char* kTraceStateField = "tracestate";
inline constexpr const char* kBaggageField = "baggage";

// The remote span context named by the first "traceparent" user property;
// an invalid (all-zero) context when it is absent or malformed.
trace::SpanContext ExtractTraceContext(const Message& message);

// Parses a traceparent value "00-<32 hex>-<16 hex>-<2 hex>"; an invalid
// context for anything else (all-zero IDs included).
trace::SpanContext ParseTraceParent(std::string_view value);

}  // namespace quorvel::mqtt
