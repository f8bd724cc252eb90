/*
 * Runs a Node process that receives OTLP exports and prints each one as a line of JSON, and turns
 * those lines into flat span and log records for tests. Start has to succeed first: it waits for
 * the opening line, which carries the port. The process's collected output is the only store of
 * requests, so Requests parses it anew on each call and WaitFor polls through Requests. Spans and
 * LogRecords then pass such a list to Flatten, which resolves attributes through AttributeMap and
 * Plain.
 */
#include "telemetry/otlp_receiver.h"

#include <cstdlib>
#include <filesystem>

#include "support/eventually.h"

namespace quorvel::telemetry::testing {

namespace {

using json = nlohmann::json;

// Chooses by the key that is present and calls itself for lists, so
// {"arrayValue":{"values":[{"intValue":"1"},{"boolValue":true}]}} becomes ["1", true]. Nested key
// lists go through AttributeMap, which calls back here. An empty value or another kind gives null.
json Plain(const json& any) {
  if (any.contains("stringValue")) return any["stringValue"];
  if (any.contains("intValue")) return any["intValue"];  // a string: 64-bit longs
  if (any.contains("doubleValue")) return any["doubleValue"];
  if (any.contains("boolValue")) return any["boolValue"];
  if (any.contains("arrayValue")) {
    json out = json::array();
    for (const auto& v : any["arrayValue"].value("values", json::array())) out.push_back(Plain(v));
    return out;
  }
  if (any.contains("kvlistValue")) return AttributeMap(any["kvlistValue"].value("values", json::array()));
  return nullptr;
}

// OTLP nests items under a scope and scopes under a resource. This walks the three levels, whose
// key names differ between traces and logs, and copies resource and scope into each item so that a
// test can look at it alone. A missing level reads as empty and adds no items.
template <typename F>
std::vector<json> Flatten(const std::vector<json>& requests, const char* outer, const char* scoped, const char* items,
                          F keep) {
  std::vector<json> out;
  for (const auto& r : requests) {
    // Lines without a decoded request are skipped before keep is asked.
    if (!r.contains("request") || !keep(r)) continue;
    for (const auto& rs : r["request"].value(outer, json::array())) {
      json resource = AttributeMap(rs.value("resource", json::object()).value("attributes", json::array()));
      for (const auto& ss : rs.value(scoped, json::array())) {
        // Taken by value because the item gets extra keys while the input stays unchanged. Its raw
        // "attributes" list remains beside "attrs".
        for (json item : ss.value(items, json::array())) {
          item["resource"] = resource;
          item["scope"] = ss.value("scope", json::object()).value("name", "");
          item["attrs"] = AttributeMap(item.value("attributes", json::array()));
          out.push_back(item);
        }
      }
    }
  }
  return out;
}

}  // namespace

std::string OtlpPeerDir() {
  const char* src = std::getenv("QUORVEL_SOURCE_DIR");
  // A variable that is set but empty counts as unset, and the path compiled into the test is used.
  std::string base = src && *src ? src : QUORVEL_TEST_SOURCE_DIR;
  return base + "/tests/otlp-peer";
}

// Looks for one package that decodes OTLP and one that serves gRPC, so either script can be
// started.
bool OtlpPeerInstalled() {
  return std::filesystem::exists(OtlpPeerDir() + "/node_modules/@opentelemetry/otlp-transformer") &&
         std::filesystem::exists(OtlpPeerDir() + "/node_modules/@grpc/grpc-js");
}

Result<std::unique_ptr<OtlpReceiver>> OtlpReceiver::Start(const std::string& pki, std::vector<std::string> args,
                                                          const std::string& script) {
  // Both preconditions are checked before a process is started, so the caller gets a clear reason
  // instead of a Node failure.
  if (pki.empty()) return Error::New("no test PKI");
  if (!OtlpPeerInstalled()) return Error::New("run npm ci in tests/otlp-peer");
  ::quorvel::testing::SubprocessOptions o;
  o.argv = {"node", OtlpPeerDir() + "/" + script, "--pki", pki};
  for (auto& a : args) o.argv.push_back(std::move(a));
  auto p = ::quorvel::testing::Subprocess::Start(o);
  if (!p.ok()) return p.error();
  auto r = std::unique_ptr<OtlpReceiver>(new OtlpReceiver());
  r->process_ = std::move(p).value();
  // The first newline means the readiness line is complete. On a timeout the process's standard
  // error goes into the message.
  if (!r->process_->WaitForStdout("\n", std::chrono::seconds(20))) {
    return Error::New("receiver did not start: " + r->process_->err());
  }
  const std::string& out = r->process_->out();
  // The last argument turns parse exceptions off. Bad text then gives a discarded value, which is
  // not an object and ends in the error below.
  json first = json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (!first.is_object() || !first.contains("port")) return Error::New("receiver said: " + out);
  r->port_ = first["port"].get<int>();
  return r;
}

std::string OtlpReceiver::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<json> OtlpReceiver::Requests() {
  // Reads what is there without waiting long: the marker never appears.
  process_->WaitForStdout("\x01never\x01", std::chrono::milliseconds(20));
  std::vector<json> out;
  // The output is cumulative, so each call returns all requests since the start and not just new
  // ones.
  const std::string& text = process_->out();
  size_t pos = text.find('\n');  // skip the readiness line
  // pos stays on the newline before the next line. When that newline is the last character, there
  // is nothing left to read.
  while (pos != std::string::npos && pos + 1 < text.size()) {
    size_t end = text.find('\n', pos + 1);
    if (end == std::string::npos) break;  // a line still being written
    json line = json::parse(text.substr(pos + 1, end - pos - 1), nullptr, false);
    // Other output, such as a plain text message, does not parse to an object and is passed over.
    if (line.is_object()) out.push_back(line);
    pos = end;
  }
  return out;
}

bool OtlpReceiver::WaitFor(const std::function<bool(const std::vector<json>&)>& ready,
                           std::chrono::milliseconds limit) {
  // ready runs repeatedly, each time on the full list, and must cope with one that is still empty
  // or partial.
  return ::quorvel::testing::Eventually([&] { return ready(Requests()); }, limit);
}

json AttributeMap(const json& attributes) {
  json out = json::object();
  // A repeated key keeps its last value, and an entry without a value maps to null.
  for (const auto& kv : attributes) out[kv.value("key", "")] = Plain(kv.value("value", json::object()));
  return out;
}

std::vector<json> Spans(const std::vector<json>& requests) {
  return Flatten(requests, "resourceSpans", "scopeSpans", "spans",
                 [](const json& r) { return r.value("path", "") == "/v1/traces"; });
}

std::vector<json> LogRecords(const std::vector<json>& requests) {
  return Flatten(requests, "resourceLogs", "scopeLogs", "logRecords",
                 [](const json& r) { return r.value("path", "") == "/v1/logs"; });
}

}  // namespace quorvel::telemetry::testing
