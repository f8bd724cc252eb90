// Endpoint, protocol and option precedence of the OTLP exporters, from the
// standard variables and the agent's options.
#include "telemetry/otlp_config.h"

#include <gtest/gtest.h>

namespace quorvel::telemetry {
namespace {

// Applies the pairs in order through Set, so a case spells out the variables it relies on and an
// empty list stands for nothing configured.
OtelEnv Settings(const std::vector<std::pair<std::string, std::string>>& vars) {
  OtelEnv env;
  for (const auto& [k, v] : vars) env.Set(k, v);
  return env;
}

// One row of the precedence table. The variables are read first, then endpoint_option and then
// url_option are applied on top. An empty option string means that step is skipped, not that the
// option is set to an empty value. want_url is the complete URL after all steps, path included.
struct EndpointCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  Signal signal;
  OtlpProtocol protocol;
  std::string endpoint_option;
  std::string url_option;
  std::string want_url;
};

TEST(OtlpConfig, EndpointPrecedence) {
  // The default port follows the protocol: 4318 for HTTP and 4317 for gRPC, whose path is the
  // service method instead of /v1/traces. In the endpoint option row the host is the same as in
  // the variable, yet the result has no :4318, because the option replaces host and port as one
  // unit while the https scheme and the signal path stay.
  const std::vector<EndpointCase> cases = {
      {"default http", {}, Signal::kTraces, OtlpProtocol::kHttpProtobuf, "", "", "https://localhost:4318/v1/traces"},
      {"default grpc", {}, Signal::kTraces, OtlpProtocol::kGrpc, "", "",
       "https://localhost:4317/opentelemetry.proto.collector.trace.v1.TraceService/Export"},
      {"base url gets the signal path",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example:4318/"}}, Signal::kLogs, OtlpProtocol::kHttpProtobuf, "", "",
       "https://c.example:4318/v1/logs"},
      {"signal url is used as it is",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example:4318"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t.example:9/custom"}},
       Signal::kTraces, OtlpProtocol::kHttpProtobuf, "", "", "http://t.example:9/custom"},
      {"the endpoint option replaces the host and its port only",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otlp.quorvel.example:4318"}}, Signal::kTraces,
       OtlpProtocol::kHttpProtobuf, "otlp.quorvel.example", "", "https://otlp.quorvel.example/v1/traces"},
      {"the url option replaces everything",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c.example:4318"}}, Signal::kTraces, OtlpProtocol::kHttpProtobuf,
       "other.example", "https://u.example:1/x", "https://u.example:1/x"},
      {"grpc takes host and port, http scheme means plain",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://g.example:4317"}}, Signal::kTraces, OtlpProtocol::kGrpc, "", "",
       "http://g.example:4317/opentelemetry.proto.collector.trace.v1.TraceService/Export"},
  };
  for (const auto& c : cases) {
    auto config = ConfigFromEnvironment(Settings(c.env), c.signal, c.protocol);
    // Must stop the test on failure, because the lines below dereference config.
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.error().message();
    if (!c.endpoint_option.empty()) ApplyEndpointOption(&*config, c.endpoint_option);
    if (!c.url_option.empty()) {
      // The returned error converts to true when it holds one, so ASSERT_FALSE means the URL was
      // accepted.
      ASSERT_FALSE(ApplyEndpointURLOption(&*config, c.url_option)) << c.name;
    }
    EXPECT_EQ(config->URL(), c.want_url) << c.name;
  }
}

TEST(OtlpConfig, ProtocolSelection) {
  // general goes into the shared variable and own into the signal's variable. An empty string
  // leaves that variable unset. want has no meaning in rows where ok is false.
  struct Case {
    std::string general, own;
    Signal signal;
    bool ok;
    OtlpProtocol want;
  };
  const std::vector<Case> cases = {
      {"", "", Signal::kTraces, true, OtlpProtocol::kHttpProtobuf},
      {"grpc", "", Signal::kTraces, true, OtlpProtocol::kGrpc},
      {"grpc", "http/protobuf", Signal::kTraces, true, OtlpProtocol::kHttpProtobuf},
      {"http/protobuf", "grpc", Signal::kLogs, true, OtlpProtocol::kGrpc},
      // Both signals send "http/json" as protobuf over HTTP.
      {"http/json", "", Signal::kTraces, true, OtlpProtocol::kHttpProtobuf},
      {"http/json", "", Signal::kLogs, true, OtlpProtocol::kHttpProtobuf},
      {"grpc", "http/json", Signal::kLogs, true, OtlpProtocol::kHttpProtobuf},
      {"thrift", "", Signal::kTraces, false, OtlpProtocol::kHttpProtobuf},
      {"", "udp", Signal::kLogs, false, OtlpProtocol::kHttpProtobuf},
  };
  for (const auto& c : cases) {
    OtelEnv env;
    if (!c.general.empty()) env.Set("OTEL_EXPORTER_OTLP_PROTOCOL", c.general);
    // The signal decides which specific variable is filled. For {"http/protobuf", "grpc", kLogs}
    // the shared variable says HTTP, the logs variable says gRPC, and gRPC is expected.
    const std::string own = c.signal == Signal::kTraces ? "OTEL_EXPORTER_OTLP_TRACES_PROTOCOL"
                                                        : "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL";
    if (!c.own.empty()) env.Set(own, c.own);
    auto p = ProtocolFromEnvironment(env, c.signal);
    // Checked first because a result holds either a value or an error, and the two branches below
    // each read one of them.
    ASSERT_EQ(p.ok(), c.ok) << c.general << "/" << c.own;
    if (c.ok) {
      EXPECT_EQ(*p, c.want) << c.general << "/" << c.own;
    } else {
      // The text is the same whether the bad value came from the shared variable ("thrift") or
      // from the signal's own ("udp").
      EXPECT_EQ(p.error().message(), "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']");
    }
  }
}

TEST(OtlpConfig, HeadersTimeoutAndCompressionComeFromTheSignalVariableFirst) {
  // Logs have their own header list but no timeout or compression of their own, and traces have
  // nothing of their own, so this one set shows both the override and the fallback.
  const OtelEnv env = Settings({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=x%20y"},
                                {"OTEL_EXPORTER_OTLP_LOGS_HEADERS", "c=3"},
                                {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}});
  auto traces = ConfigFromEnvironment(env, Signal::kTraces, OtlpProtocol::kHttpProtobuf);
  ASSERT_TRUE(traces.ok());
  // Header values are percent-decoded, so b=x%20y is read as "x y".
  EXPECT_EQ(traces->headers.Get("b"), "x y");
  // The variable is a plain count of milliseconds: "2500" is two and a half seconds.
  EXPECT_EQ(traces->timeout, std::chrono::milliseconds(2500));
  EXPECT_TRUE(traces->gzip);
  auto logs = ConfigFromEnvironment(env, Signal::kLogs, OtlpProtocol::kHttpProtobuf);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->headers.Get("c"), "3");
  // The signal's header list replaces the shared one as a whole. The two are not merged, so "a" is
  // gone for logs.
  EXPECT_FALSE(logs->headers.Has("a"));
}

// The certificate is needed while the configuration is being built, so a bad path shows up here
// and not at the first export.
TEST(OtlpConfig, AnUnreadableCertificateFileIsAnError) {
  EXPECT_FALSE(ConfigFromEnvironment(Settings({{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/ca.pem"}}), Signal::kLogs,
                                     OtlpProtocol::kHttpProtobuf)
                   .ok());
}

}  // namespace
}  // namespace quorvel::telemetry
