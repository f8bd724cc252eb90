// Small text helpers shared by the parsers of the OpenTelemetry variables and
// headers (OTEL_RESOURCE_ATTRIBUTES, OTEL_EXPORTER_OTLP_HEADERS, baggage,
// grpc-message). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::telemetry {

// `s` without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// Decodes %XX escapes. Fails on a '%' that is not followed by two hex digits.
bool PercentDecode(std::string_view in, std::string* out);

// Decodes %XX escapes, keeping a '%' that does not start one as it is.
std::string PercentDecodeLenient(std::string_view in);

}  // namespace quorvel::telemetry
