// The records that leave the recording side of the telemetry SDK: a finished
// span (SpanData) and an emitted log record (LogData), plain values handed to
// processors and exporters, and the resource that describes the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/tracing.h"

namespace quorvel::telemetry {

using WallTime = std::chrono::system_clock::time_point;

struct SpanEvent {
  std::string name;
  WallTime time;
  std::vector<trace::Attribute> attributes;
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

struct SpanData {
  std::string scope;  // the tracer name
  std::string name;
  trace::SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // all zero for a root span
  trace::SpanKind kind = trace::SpanKind::kInternal;
  WallTime start;
  WallTime end;
  std::vector<trace::Attribute> attributes;
  std::vector<SpanEvent> events;
  uint32_t dropped_events = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

struct LogData {
  std::string scope;  // instrumentation scope, "common" for the OTLP logger
  WallTime time;
  WallTime observed;
  log::Level level = log::Level::kInfo;
  std::string body;
  std::vector<log::Attr> attributes;
  trace::SpanContext span;  // invalid when the record had no span
};

// Resource attributes in their order; later detectors do not override
// earlier keys (see resource.h).
using Resource = std::vector<trace::Attribute>;

}  // namespace quorvel::telemetry
