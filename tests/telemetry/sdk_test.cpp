// SetupSDK and InitTracing without a collector: exporter selection and its
// error texts, the shutdown function, the resource, and what InitTracing
// does with OTEL_EXPORTER_OTLP_ENDPOINT.
#include "telemetry/sdk.h"

#include <gtest/gtest.h>

#include "common/tracing.h"
#include "common/version.h"
#include "support/capture_handler.h"
#include "telemetry/init_tracing.h"
#include "telemetry/resource.h"
#include "telemetry/scoped_env.h"

namespace quorvel::telemetry {
namespace {

using testing::ScopedEnv;

// Checks set-up decisions that can be observed without sending anything: returned errors, the
// shutdown function, the resource attributes and the computed exporter URLs. The SetupSDK tests
// and the InitTracing tests that run it change the process environment through ScopedEnv, while
// the resource and exporter configuration tests pass settings in an OtelEnv value and leave the
// process alone. This provider stands in where InitTracing needs an auth provider; each
// certificate lookup on it fails, so those tests pass only if set-up does not depend on obtaining
// a certificate. Tests whose set-up succeeds finish by calling the shutdown function, which stops
// recording for the tests that follow.
class NoCertificate : public api::AuthProvider {
 public:
  std::string GetAPIKey() const override { return ""; }
  Result<api::TlsCertificate> GetCertificate() const override { return Error::New("no certificate"); }
  Result<api::TlsCertificate> GetClientCertificate() const override { return Error::New("no certificate"); }
};

// Follows the whole life of a set-up: spans record after SetupSDK even with nothing to export to,
// and stop recording once shutdown has run.
TEST(SetupSDK, NoneExportersSetEverythingUpAndSpansRecord) {
  ScopedEnv env;
  env.Set("OTEL_TRACES_EXPORTER", "none");
  env.Set("OTEL_LOGS_EXPORTER", "none");
  TracerConfig cfg;
  cfg.ServiceName = "monitor";
  SetupResult r = SetupSDK(Context::Background(), cfg);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.shutdown);
  // The service name is a default of the settings, not of the environment.
  EXPECT_EQ(std::getenv("OTEL_SERVICE_NAME"), nullptr);
  auto [ctx, span] = trace::Start(Context::Background(), "recorded");
  EXPECT_TRUE(span->IsRecording());
  span->End();
  EXPECT_FALSE(r.shutdown(Context::Background()));
  EXPECT_FALSE(r.shutdown(Context::Background()));  // a second call does nothing
  // Starting a span stays allowed after shutdown; the caller gets a span that ignores what it is
  // told, not a null pointer.
  auto [ctx2, after] = trace::Start(Context::Background(), "after shutdown");
  EXPECT_FALSE(after->IsRecording());
}

// The configuration says "monitor" while the environment says "custom"; set-up must leave the
// variable as it found it.
TEST(SetupSDK, AnExistingServiceNameIsKept) {
  ScopedEnv env;
  env.Set("OTEL_TRACES_EXPORTER", "none");
  env.Set("OTEL_LOGS_EXPORTER", "none");
  env.Set("OTEL_SERVICE_NAME", "custom");
  TracerConfig cfg;
  cfg.ServiceName = "monitor";
  SetupResult r = SetupSDK(Context::Background(), cfg);
  ASSERT_FALSE(r.err);
  EXPECT_STREQ(std::getenv("OTEL_SERVICE_NAME"), "custom");
  EXPECT_FALSE(r.shutdown(Context::Background()));
}

// Every row makes set-up fail at a different choice. The shutdown function is still returned, so a
// caller may run it without first looking at the error, and no recording provider is left
// installed.
TEST(SetupSDK, SelectionErrorsReturnTheShutdownFunctionWithTheError) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
    // True where set-up gets as far as announcing the trace exporter. Only the "udp" row does: its
    // exporter choice is valid and the protocol is rejected afterwards. "zipkin" fails at the
    // choice itself, and the other two rows turn traces off.
    bool logs_creating;
  };
  const std::vector<Case> cases = {
      {{{"OTEL_TRACES_EXPORTER", "zipkin"}}, "unknown exporter or metrics producer", false},
      {{{"OTEL_TRACES_EXPORTER", "none"}, {"OTEL_LOGS_EXPORTER", "jaeger"}}, "unknown exporter or metrics producer", false},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "udp"}}, "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']",
       true},
      {{{"OTEL_TRACES_EXPORTER", "none"}, {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/xml"}},
       "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    // The capture hands its log handler over in the context, so the message is found only if
    // SetupSDK logs with the context it was given.
    quorvel::testing::ContextLogCapture capture;
    SetupResult r = SetupSDK(capture.context(), {});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_TRUE(r.shutdown);
    EXPECT_EQ(capture.Has({"creating OTLP trace exporter"}), c.logs_creating) << capture.All();
    auto [ctx, span] = trace::Start(Context::Background(), "unrecorded");
    EXPECT_FALSE(span->IsRecording());
  }
}

TEST(Resource, CarriesItsPartsInOrderWithVersionAndEnvironmentLast) {
  OtelEnv env;
  // Values are percent-decoded, so eu%2Dwest becomes eu-west, and the pairs keep their order in
  // the list.
  env.Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.region=eu%2Dwest,team=ntp");
  env.Set("OTEL_SERVICE_NAME", "monitor");
  auto r = BuildResource(env, "test");
  ASSERT_TRUE(r.ok());
  const Resource& res = r->resource;
  // Guards the fixed positions read below: four from the front and two from the back.
  ASSERT_GE(res.size(), 6u);
  EXPECT_EQ(res[0].key, "deployment.region");
  EXPECT_EQ(std::get<std::string>(res[0].value), "eu-west");
  EXPECT_EQ(res[1].key, "team");
  EXPECT_EQ(res[2].key, "service.name");
  EXPECT_EQ(std::get<std::string>(res[2].value), "monitor");
  EXPECT_EQ(res[3].key, "telemetry.sdk.name");
  EXPECT_EQ(res[res.size() - 2].key, "service.version");
  EXPECT_EQ(std::get<std::string>(res[res.size() - 2].value), version::Version());
  EXPECT_EQ(res.back().key, "environment");
  EXPECT_EQ(std::get<std::string>(res.back().value), "test");
  std::vector<std::string> keys;
  for (const auto& a : res) keys.push_back(a.key);
  // A missing key yields the length of the list, which is greater than any real position. Since
  // each of process.pid, os.type and host.name stands on the left of one comparison below, the
  // absence of any of them fails the test.
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("process.pid"), pos("os.type"));
  EXPECT_LT(pos("os.type"), pos("host.name"));
  EXPECT_LT(pos("host.name"), pos("service.version"));
}

TEST(Resource, TheCommandArgumentsAreAStringArray) {
  // The explicit length of 43 is needed because a string built from the literal alone would stop
  // at the first NUL. It counts 23 + 6 + 5 + 1 + 8 bytes, each argument with its terminator. The
  // lone NUL after "test" is a real empty argument and is kept, while the final NUL only ends
  // "monitor" and adds nothing.
  EXPECT_EQ(CommandArgs(std::string_view("/usr/bin/quorvel-agent\0--env\0test\0\0monitor\0", 43)),
            (std::vector<std::string>{"/usr/bin/quorvel-agent", "--env", "test", "", "monitor"}));
  EXPECT_TRUE(CommandArgs("").empty());

  auto r = BuildResource(OtelEnv(), "");
  ASSERT_TRUE(r.ok());
  const std::vector<std::string>* args = nullptr;
  for (const auto& a : r->resource) {
    EXPECT_NE(a.key, "process.command_line");
    // get_if gives null when the value is not a string array, so the assertion after the loop
    // catches a wrong type as well as a missing attribute.
    if (a.key == "process.command_args") args = std::get_if<std::vector<std::string>>(&a.value);
  }
  ASSERT_NE(args, nullptr);
  ASSERT_FALSE(args->empty());
  // The first argument is the running program, here the test binary, so its name shows that the
  // arguments are those of this process.
  EXPECT_NE(args->front().find("quorvel_telemetry_tests"), std::string::npos) << args->front();
}

// An environment of "" drops the attribute altogether; it is not sent with an empty value.
TEST(Resource, AnEmptyEnvironmentIsLeftOut) {
  auto r = BuildResource(OtelEnv(), "");
  ASSERT_TRUE(r.ok());
  for (const auto& a : r->resource) EXPECT_NE(a.key, "environment");
}

// The id is 64 hexadecimal digits and has to be found in three shapes: behind a "docker-" prefix
// with a .scope suffix, as a bare last path element, and behind "cri-containerd-". A path without
// such an id, or empty input, gives an empty string, not an error.
TEST(Resource, ContainerIdFromTheControlGroups) {
  const std::string id = "3b8e1a0f9f2c4d7e8a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f";
  EXPECT_EQ(ContainerIdFromCgroup("0::/system.slice/docker-" + id + ".scope\n"), id);
  EXPECT_EQ(ContainerIdFromCgroup("12:memory:/docker/" + id + "\n1:cpu:/\n"), id);
  EXPECT_EQ(ContainerIdFromCgroup("0::/kubepods/besteffort/pod1/cri-containerd-" + id + ".scope\n"), id);
  EXPECT_EQ(ContainerIdFromCgroup("0::/user.slice/user-0.slice/session-1.scope\n"), "");
  EXPECT_EQ(ContainerIdFromCgroup(""), "");
}

// InitTracing supplies its defaults through the settings it passes on, so code in the same process
// that reads the variables later, and child processes, do not see them.
TEST(InitTracing, TheCollectorEndpointIsADefaultOfTheSettingsNotOfTheEnvironment) {
  ScopedEnv env;
  env.Set("OTEL_TRACES_EXPORTER", "none");
  env.Set("OTEL_LOGS_EXPORTER", "none");
  auto shutdown = InitTracing(Context::Background(), depenv::DeploymentEnvironment::kTest,
                              std::make_shared<NoCertificate>());
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().message();
  EXPECT_EQ(std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT"), nullptr);
  EXPECT_EQ(std::getenv("OTEL_SERVICE_NAME"), nullptr);
  EXPECT_FALSE((*shutdown)(Context::Background()));
}

TEST(InitTracing, BothExportersGetTheCollectorAndTheClientCertificate) {
  struct Case {
    std::string endpoint;  // OTEL_EXPORTER_OTLP_ENDPOINT
    // The host option is expected to be empty when the environment names an endpoint, so that the
    // option does not override it.
    std::string want_endpoint_option, want_traces, want_logs;
  };
  const std::vector<Case> cases = {
      // The trace exporter's host option drops the port of the URL the log
      // exporter uses.
      {"", "otlp.quorvel.example", "https://otlp.quorvel.example/v1/traces",
       "https://otlp.quorvel.example:4318/v1/logs"},
      {"https://127.0.0.1:1", "", "https://127.0.0.1:1/v1/traces", "https://127.0.0.1:1/v1/logs"},
  };
  for (const auto& c : cases) {
    OtelEnv settings;
    // An empty endpoint leaves the variable unset instead of setting it to an empty value.
    if (!c.endpoint.empty()) settings.Set("OTEL_EXPORTER_OTLP_ENDPOINT", c.endpoint);
    // The configuration returned carries its own settings in Env. Both exporter configurations are
    // derived from those below, so defaults added here reach the log exporter too.
    auto cfg = MonitorTracerConfig(depenv::DeploymentEnvironment::kTest, std::make_shared<NoCertificate>(), settings);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg->Endpoint, c.want_endpoint_option);
    ASSERT_TRUE(cfg->Env);
    auto traces = TraceExporterConfig(Context::Background(), *cfg, *cfg->Env);
    auto logs = LogExporterConfig(*cfg, *cfg->Env);
    ASSERT_TRUE(traces.ok() && logs.ok());
    EXPECT_EQ(traces->URL(), c.want_traces);
    EXPECT_EQ(logs->URL(), c.want_logs);
    for (const OtlpClientConfig* config : {&*traces, &*logs}) {
      // What is checked is that a certificate source is present; the source itself would fail when
      // asked, which shows that building a configuration does not fetch the certificate.
      EXPECT_TRUE(config->client_certificate) << config->URL();
      EXPECT_TRUE(config->roots) << config->URL();
    }
    EXPECT_TRUE(traces->gzip);
  }
}

// A null provider is reported as an error result, so the caller gets a message and no shutdown
// function.
TEST(InitTracing, WithoutAnAuthProviderFails) {
  ScopedEnv env;
  auto shutdown = InitTracing(Context::Background(), depenv::DeploymentEnvironment::kTest, nullptr);
  ASSERT_FALSE(shutdown.ok());
  EXPECT_EQ(shutdown.error().message(), "no auth provider configured");
}

}  // namespace
}  // namespace quorvel::telemetry
