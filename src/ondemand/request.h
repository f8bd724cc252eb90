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

#include "core/context.h"
#include "core/error.h"
#include "mqtt/message.h"  // kMaxRequestPayload

namespace quorvel::mqtt {

// The "IP" member (name matched in any letter case; the last match wins) of
// the JSON object in `payload`, as text; empty when the member is absent or
// null. Fails for anything but a JSON object, a non-text "IP" member, and
// payloads longer than kMaxRequestPayload.
Result<std::string> DecodeNTPRequest(std::string_view payload);

// The handler's context with the remote trace context of `message`: for each
// key the process's propagator reads (traceparent, tracestate, baggage), the
// first user property with that key, extracted by the propagator.
Context ExtractTraceContext(const Context& ctx, const Message& message);

}  // namespace quorvel::mqtt
