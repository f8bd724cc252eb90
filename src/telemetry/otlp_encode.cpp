/*
 * Turns batches of spans and log records into OTLP protobuf requests. Each non-empty batch becomes
 * one resource entry, under which items are grouped by scope; shared helpers convert times, IDs
 * and attributes. Log values can nest, so their encoding is recursive, while span attributes are
 * flat. The returning functions make an empty request and let the Into functions fill it.
 */
#include "telemetry/otlp_encode.h"

#include <map>

namespace quorvel::telemetry {

namespace {

namespace common = ::opentelemetry::proto::common::v1;
namespace otrace = ::opentelemetry::proto::trace::v1;
namespace ologs = ::opentelemetry::proto::logs::v1;

// Times before 1970 become 0: the wire fields are unsigned, and a plain cast would turn -1 into a
// huge time.
uint64_t UnixNanos(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

void SetAttribute(common::KeyValue* kv, const trace::Attribute& a) {
  kv->set_key(a.key);
  common::AnyValue* v = kv->mutable_value();
  std::visit(
      [v](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Types are compared exactly, so a bool is not written as an integer. The last branch
        // takes what remains, and compiles only for something that iterates as strings.
        if constexpr (std::is_same_v<T, std::string>) {
          v->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          v->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          v->set_double_value(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          v->set_bool_value(x);
        } else {
          // Fetched before the loop so that an empty list is still sent as an empty array, not as
          // a value with no type set.
          common::ArrayValue* array = v->mutable_array_value();
          for (const std::string& item : x) array->add_values()->set_string_value(item);
        }
      },
      a.value);
}

void SetAttributes(google::protobuf::RepeatedPtrField<common::KeyValue>* out,
                   const std::vector<trace::Attribute>& attrs) {
  for (const auto& a : attrs) SetAttribute(out->Add(), a);
}

// Declared ahead because the two functions call each other: a group holds attributes, whose values
// may be groups again.
void SetLogValue(common::AnyValue* out, const log::Value& v);

void SetLogAttr(common::KeyValue* kv, const log::Attr& a) {
  kv->set_key(a.key);
  SetLogValue(kv->mutable_value(), a.value);
}

void SetLogValue(common::AnyValue* out, const log::Value& v) {
  using K = log::Value::Kind;
  switch (v.kind()) {
    // Setting even an empty string selects the string type; without it the value would have no
    // type set.
    case K::kNull: out->set_string_value(""); break;
    case K::kString:
    case K::kError: out->set_string_value(v.str()); break;
    case K::kInt: out->set_int_value(v.int_value()); break;
    case K::kUint:
      // Values past the signed range keep their digits as text.
      if (v.uint_value() > static_cast<uint64_t>(INT64_MAX)) {
        out->set_string_value(std::to_string(v.uint_value()));
      } else {
        out->set_int_value(static_cast<int64_t>(v.uint_value()));
      }
      break;
    case K::kFloat: out->set_double_value(v.float_value()); break;
    case K::kBool: out->set_bool_value(v.bool_value()); break;
    case K::kDuration: out->set_int_value(v.int_value()); break;  // nanoseconds
    case K::kTime: out->set_string_value(v.Render()); break;
    case K::kList:
      for (const auto& item : v.list()) SetLogValue(out->mutable_array_value()->add_values(), item);
      // For an empty list the loop never runs, and this call alone marks the value as an array.
      // After a non-empty one it returns the existing array and changes nothing. The group case
      // below works the same way.
      out->mutable_array_value();
      break;
    case K::kGroup:
      for (const auto& a : v.group()) SetLogAttr(out->mutable_kvlist_value()->add_values(), a);
      out->mutable_kvlist_value();
      break;
  }
}

otrace::Span::SpanKind Kind(trace::SpanKind k) {
  switch (k) {
    case trace::SpanKind::kInternal: return otrace::Span::SPAN_KIND_INTERNAL;
    case trace::SpanKind::kServer: return otrace::Span::SPAN_KIND_SERVER;
    case trace::SpanKind::kClient: return otrace::Span::SPAN_KIND_CLIENT;
    case trace::SpanKind::kProducer: return otrace::Span::SPAN_KIND_PRODUCER;
    case trace::SpanKind::kConsumer: return otrace::Span::SPAN_KIND_CONSUMER;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return otrace::Span::SPAN_KIND_UNSPECIFIED;
}

template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& id) {
  // IDs travel as raw bytes, not hex text. The explicit length matters because an ID may contain
  // zero bytes, which would end a C string early.
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

bool AllZero(const std::array<uint8_t, 8>& id) {
  for (auto b : id) {
    if (b) return false;
  }
  return true;
}

}  // namespace

// Each level maps to the first number of its OpenTelemetry severity range. A level outside the
// enumerators is sent as 9, the same as kInfo.
int SeverityNumber(log::Level level) {
  switch (level) {
    case log::Level::kDebug: return 5;
    case log::Level::kInfo: return 9;
    case log::Level::kWarn: return 13;
    case log::Level::kError: return 17;
  }
  return 9;
}

otlp_collector_trace::ExportTraceServiceRequest EncodeSpans(const Resource& resource,
                                                            const std::vector<SpanData>& spans) {
  otlp_collector_trace::ExportTraceServiceRequest req;
  EncodeSpansInto(resource, spans, &req);
  return req;
}

// Appends to req without clearing it, so a request used again must be cleared by the caller. An
// empty batch adds nothing, not even the resource.
void EncodeSpansInto(const Resource& resource, const std::vector<SpanData>& spans,
                     otlp_collector_trace::ExportTraceServiceRequest* req) {
  if (spans.empty()) return;
  otrace::ResourceSpans* rs = req->add_resource_spans();
  SetAttributes(rs->mutable_resource()->mutable_attributes(), resource);
  std::map<std::string, otrace::ScopeSpans*> scopes;
  for (const SpanData& s : spans) {
    // The reference lets the new pointer be stored in the map slot. Scopes a, b, a give two
    // ScopeSpans, the first with two spans, in order of first appearance. The pointers stay valid
    // as more scopes are added, because a repeated message field allocates its elements
    // separately.
    otrace::ScopeSpans*& scope = scopes[s.scope];
    if (!scope) {
      scope = rs->add_scope_spans();
      scope->mutable_scope()->set_name(s.scope);
    }
    otrace::Span* out = scope->add_spans();
    out->set_trace_id(Bytes(s.context.trace_id));
    out->set_span_id(Bytes(s.context.span_id));
    // An all-zero parent means there is none, and the field is left out so that the span is read
    // as a root.
    if (!AllZero(s.parent_span_id)) out->set_parent_span_id(Bytes(s.parent_span_id));
    if (!s.context.trace_state.empty()) out->set_trace_state(s.context.trace_state);
    out->set_flags(s.context.flags);
    out->set_name(s.name);
    out->set_kind(Kind(s.kind));
    out->set_start_time_unix_nano(UnixNanos(s.start));
    out->set_end_time_unix_nano(UnixNanos(s.end));
    SetAttributes(out->mutable_attributes(), s.attributes);
    for (const SpanEvent& e : s.events) {
      otrace::Span::Event* ev = out->add_events();
      ev->set_time_unix_nano(UnixNanos(e.time));
      ev->set_name(e.name);
      SetAttributes(ev->mutable_attributes(), e.attributes);
    }
    out->set_dropped_events_count(s.dropped_events);
    // Only an error carries its message; any status other than kError and kOk leaves the field
    // absent.
    if (s.status == StatusCode::kError) {
      out->mutable_status()->set_code(otrace::Status::STATUS_CODE_ERROR);
      out->mutable_status()->set_message(s.status_message);
    } else if (s.status == StatusCode::kOk) {
      out->mutable_status()->set_code(otrace::Status::STATUS_CODE_OK);
    }
  }
}

otlp_collector_logs::ExportLogsServiceRequest EncodeLogs(const Resource& resource,
                                                         const std::vector<LogData>& records) {
  otlp_collector_logs::ExportLogsServiceRequest req;
  EncodeLogsInto(resource, records, &req);
  return req;
}

// Appends and groups by scope in the same way as EncodeSpansInto, with one resource entry per
// non-empty batch.
void EncodeLogsInto(const Resource& resource, const std::vector<LogData>& records,
                    otlp_collector_logs::ExportLogsServiceRequest* req) {
  if (records.empty()) return;
  ologs::ResourceLogs* rl = req->add_resource_logs();
  SetAttributes(rl->mutable_resource()->mutable_attributes(), resource);
  std::map<std::string, ologs::ScopeLogs*> scopes;
  for (const LogData& r : records) {
    ologs::ScopeLogs*& scope = scopes[r.scope];
    if (!scope) {
      scope = rl->add_scope_logs();
      scope->mutable_scope()->set_name(r.scope);
    }
    ologs::LogRecord* out = scope->add_log_records();
    out->set_time_unix_nano(UnixNanos(r.time));
    out->set_observed_time_unix_nano(UnixNanos(r.observed));
    out->set_severity_number(static_cast<ologs::SeverityNumber>(SeverityNumber(r.level)));
    out->set_severity_text(std::string(log::LevelName(r.level)));
    out->mutable_body()->set_string_value(r.body);
    for (const auto& a : r.attributes) SetLogAttr(out->add_attributes(), a);
    // A record logged outside a valid span gets no trace fields, rather than IDs that point
    // nowhere.
    if (r.span.IsValid()) {
      out->set_trace_id(Bytes(r.span.trace_id));
      out->set_span_id(Bytes(r.span.span_id));
      out->set_flags(r.span.flags);
    }
  }
}

}  // namespace quorvel::telemetry
