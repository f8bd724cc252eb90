// The monitor command's MQTT task against the real mosquitto broker of the
// MQTT tests (tests/mqtt/broker.h, mqtt_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/monitor_command.h"
#include "mqtt/mqtt_fixture.h"
#include "support/eventually.h"
#include "support/http_get.h"
#include "telemetry/batch_processor.h"
#include "telemetry/fakes.h"
#include "telemetry/record_counts.h"

namespace quorvel::mqtt::testing {
namespace {

using namespace std::chrono_literals;

// A monitor command on `clock` whose service answers with MQTT settings for
// the broker at `port`, and its inputs: IPv4 only, a fake local check.
std::pair<run::RunDeps, run::MonitorInputs> MonitorRun(int port, FakeClock& clock) {
  auto service = std::make_shared<run::testing::FakeMonitorService>();
  auto answer = ConfigAnswer(port, kToken);
  answer.set_ip_bytes(std::string("\xc6\x33\x64\x01", 4));
  service->SetConfig(answer);
  run::RunDeps deps;
  deps.clock = &clock;
  deps.random = [] { return 0.5; };
  deps.new_local_check = run::testing::FakeLocalCheck::Factory(std::make_shared<run::testing::FakeLocalCheck::Shared>());
  deps.new_client = [service](const Context& c, const std::string&, std::shared_ptr<api::AuthProvider>)
      -> Result<api::APIClient> { return api::APIClient{c, service}; };
  deps.batch.clock = &clock;
  auto app = std::make_shared<CertifiedAppConfig>();
  app->SetProtocols({"active", *IPAddress::Parse("198.51.100.1")}, {"", std::nullopt});
  run::MonitorInputs in;
  in.Config = app;
  in.DeployEnv = depenv::DeploymentEnvironment::kTest;
  in.IPv6 = false;
  return {std::move(deps), std::move(in)};
}

// The monitor command's MQTT task: it waits on the shared configuration and
// starts the client once a protocol loop has stored MQTT settings; a stop
// ends the command within 2 s.
TEST_F(BrokerTest, MonitorCommandStartsTheMQTTClientOnceSettingsArrive) {
  FakeClock clock;
  auto [deps, in] = MonitorRun(broker_->port(), clock);

  Error result;
  std::thread runner([&] { result = run::MonitorCommand(deps).Run(ctx_, in); });
  // Step the clock until the loop has fetched the configuration and the
  // task has seen it (bounded; the loop's own waits are on this clock).
  for (int i = 0; i < 200 && logs_->Count("starting mqtt client") == 0; ++i) {
    clock.Advance(3s);
    logs_->WaitFor("starting mqtt client", 1, 50ms);
  }
  ASSERT_EQ(logs_->Count("starting mqtt client"), 1u) << logs_->Dump();
  // The connection is made in real time while the clock stands still, so
  // its connect deadline (on that clock) cannot pass during a slow
  // handshake, as it could while the clock was being stepped.
  ASSERT_TRUE(logs_->WaitFor("mqtt connection up", 1, 20s)) << logs_->Dump();
  EXPECT_EQ(logs_->Count("mqtt connection up"), 1u) << logs_->Dump();
  EXPECT_EQ(logs_->With("starting mqtt client")[0].Get("name"), kMonitorName);
  EXPECT_TRUE(broker_->WaitForLog("as mon1.test (p5, c1, k120")) << broker_->Log();

  const auto stop = std::chrono::steady_clock::now();
  cancel_();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(broker_->WaitForLog("Client mon1.test disconnected.")) << broker_->Log();
}

// The opt-in metrics endpoint of a running monitor serves its own metrics
// from their sources: the MQTT session, the on-demand requests answered
// and refused, the process's telemetry records, the protocol's batches and
// the certificate; the MQTT "metrics" answer keeps to the monitor's
// registry.
TEST_F(BrokerTest, TheMetricsEndpointServesTheRunsOwnMetrics) {
  {
    // Telemetry records of this process, exported before the run starts.
    auto exporter = std::make_shared<telemetry::testing::RecordingExporter<telemetry::SpanData>>();
    telemetry::BatchProcessor<telemetry::SpanData> processor(exporter, telemetry::BatchOptions{});
    processor.Add(telemetry::SpanData{});
    ASSERT_FALSE(processor.ForceFlush(Context::Background()));
  }
  FakeClock clock;
  auto [deps, in] = MonitorRun(broker_->port(), clock);
  in.MetricsAddress = "127.0.0.1:0";

  Error result;
  std::thread runner([&] { result = run::MonitorCommand(deps).Run(ctx_, in); });
  struct Stop {
    CancelFunc cancel;
    std::thread& runner;
    ~Stop() {
      cancel();
      runner.join();
    }
  } stop{cancel_, runner};
  ASSERT_TRUE(logs_->WaitFor("serving metrics")) << logs_->Dump();
  const int port = std::stoi(logs_->With("serving metrics")[0].Get("port").value_or("0"));
  for (int i = 0; i < 200 && logs_->Count("starting mqtt client") == 0; ++i) {
    clock.Advance(3s);
    logs_->WaitFor("starting mqtt client", 1, 50ms);
  }
  ASSERT_TRUE(logs_->WaitFor("mqtt subscription setup", 1, 20s)) << logs_->Dump();

  auto sub = Subscriber::Start(*broker_, "answers/#", 1, 15);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  const std::string requests = "/test/monitors/requests/" + std::string(kMonitorName) + "/";
  ASSERT_EQ(Publish(*broker_, requests + "ntp", "not json", {{"publish", "response-topic", "answers/x"}}), 0);
  ASSERT_EQ(Publish(*broker_, requests + "metrics", "", {{"publish", "response-topic", "answers/metrics"}}), 0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u) << logs_->Dump();
  const std::string mqtt_answer = nlohmann::json::parse(lines[0])["payload"];
  EXPECT_EQ(mqtt_answer.find("monitor_mqtt_connected"), std::string::npos) << mqtt_answer;
  EXPECT_EQ(mqtt_answer.find("monitor_ondemand_requests_total"), std::string::npos) << mqtt_answer;

  using ::quorvel::testing::SampleValue;
  std::string text;
  // The second request's outcome is counted once its answer is out.
  ASSERT_TRUE(::quorvel::testing::Eventually([&] {
    text = ::quorvel::testing::HttpGet(port, "/metrics").value_or("");
    return SampleValue(text, R"(monitor_ondemand_requests_total{outcome="answered"})") == 1;
  })) << text;
  EXPECT_EQ(SampleValue(text, R"(monitor_ondemand_requests_total{outcome="refused"})"), 1) << text;
  EXPECT_EQ(SampleValue(text, "monitor_mqtt_connected"), 1) << text;
  const telemetry::RecordCounts records = telemetry::ProcessRecordCounts();
  ASSERT_GT(records.exported, 0u);
  EXPECT_EQ(SampleValue(text, R"(monitor_telemetry_records_total{outcome="exported"})"),
            static_cast<double>(records.exported))
      << text;
  EXPECT_EQ(SampleValue(text, R"(monitor_telemetry_records_total{outcome="dropped"})"),
            static_cast<double>(records.dropped))
      << text;
  EXPECT_TRUE(SampleValue(text, R"(monitor_batches_total{ip_version="v4",outcome="submitted"})")) << text;
  EXPECT_TRUE(SampleValue(text, "monitor_certificate_expiry_timestamp_seconds")) << text;
}

}  // namespace
}  // namespace quorvel::mqtt::testing
