/*
 * Turns finished spans and log records into JSON lines on standard output, or drops them. One
 * template serves both record types: Export picks the ToJson overload for the item, dumps the
 * result and hands it to WriteLine, which holds a lock shared by the whole process. The resource
 * is converted once, when the exporter is built, and repeated in each line. The factory functions
 * at the end are the way in, since the classes are local to this file.
 */
#include "telemetry/standard_exporters.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

namespace quorvel::telemetry {

namespace {

using json = nlohmann::json;

// Shared by the span and the log exporter, which write to the same stream; a mutex per exporter
// would let their lines mix.
std::mutex stdout_mu;

json AttributesJson(const std::vector<trace::Attribute>& attrs) {
  // Starting from an object makes an empty list print as {} and not null. A repeated key keeps its
  // last value.
  json out = json::object();
  for (const auto& a : attrs) std::visit([&](const auto& v) { out[a.key] = v; }, a.value);
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

int64_t Nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void WriteLine(const std::string& line) {
  std::lock_guard lock(stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <typename T>
class Console : public Exporter<T> {
 public:
  explicit Console(Resource resource) : resource_(AttributesJson(resource)) {}
  Error Export(const Context&, const std::vector<T>& batch) override {
    // The indent of -1 keeps the JSON on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the default handler would throw out of Export.
    for (const T& item : batch) WriteLine(ToJson(item).dump(-1, ' ', false, json::error_handler_t::replace));
    return Error();
  }
  Error Shutdown(const Context&) override { return Error(); }

 private:
  json ToJson(const SpanData& s) const {
    json events = json::array();
    for (const auto& e : s.events) {
      events.push_back({{"Name", e.name}, {"Time", Nanos(e.time)}, {"Attributes", AttributesJson(e.attributes)}});
    }
    // Kind is the enum value plus one. A root span prints its parent ID as sixteen zeros, not as
    // an empty string.
    return {{"Name", s.name},
            {"TraceID", s.context.TraceIdHex()},
            {"SpanID", s.context.SpanIdHex()},
            {"ParentSpanID", Hex(s.parent_span_id.data(), s.parent_span_id.size())},
            {"Kind", static_cast<int>(s.kind) + 1},
            {"StartTime", Nanos(s.start)},
            {"EndTime", Nanos(s.end)},
            {"Attributes", AttributesJson(s.attributes)},
            {"Events", events},
            {"Status", {{"Code", s.status == StatusCode::kError ? "Error" : s.status == StatusCode::kOk ? "Ok" : "Unset"},
                        {"Description", s.status_message}}},
            {"Scope", s.scope},
            {"Resource", resource_}};
  }
  json ToJson(const LogData& r) const {
    json attrs = json::object();
    for (const auto& a : r.attributes) attrs[a.key] = a.value.Render();
    // Unlike a span's parent ID, the IDs of a record without a span are empty strings.
    return {{"Timestamp", Nanos(r.time)},
            {"Severity", std::string(log::LevelName(r.level))},
            {"Body", r.body},
            {"Attributes", attrs},
            {"TraceID", r.span.IsValid() ? r.span.TraceIdHex() : ""},
            {"SpanID", r.span.IsValid() ? r.span.SpanIdHex() : ""},
            {"Scope", r.scope},
            {"Resource", resource_}};
  }

  json resource_;
};

template <typename T>
class None : public Exporter<T> {
 public:
  Error Export(const Context&, const std::vector<T>&) override { return Error(); }
  Error Shutdown(const Context&) override { return Error(); }
};

}  // namespace

std::shared_ptr<SpanExporter> NewConsoleSpanExporter(Resource resource) {
  return std::make_shared<Console<SpanData>>(std::move(resource));
}
std::shared_ptr<LogExporter> NewConsoleLogExporter(Resource resource) {
  return std::make_shared<Console<LogData>>(std::move(resource));
}
std::shared_ptr<SpanExporter> NewNoneSpanExporter() { return std::make_shared<None<SpanData>>(); }
std::shared_ptr<LogExporter> NewNoneLogExporter() { return std::make_shared<None<LogData>>(); }

}  // namespace quorvel::telemetry
