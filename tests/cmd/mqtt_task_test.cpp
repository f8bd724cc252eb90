// The monitor command's MQTT task against the real mosquitto broker of the
// MQTT tests (tests/mqtt/broker.h, mqtt_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/monitor_command.h"
#include "mqtt/mqtt_fixture.h"

namespace quorvel::mqtt::testing {
namespace {

using namespace std::chrono_literals;

// The monitor command's MQTT task: it polls the shared configuration every
// 3 s (on the run's clock) and starts the client once a protocol loop has
// stored MQTT settings; a stop ends the command within 2 s.
TEST_F(BrokerTest, MonitorCommandStartsTheMQTTClientOnceSettingsArrive) {
  FakeClock clock;
  auto service = std::make_shared<run::testing::FakeMonitorService>();
  auto answer = ConfigAnswer(broker_->port(), kToken);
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

  Error result;
  std::thread runner([&] { result = run::MonitorCommand(deps).Run(ctx_, in); });
  // Step the clock until the loop has fetched the configuration and the
  // task has seen it (bounded).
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

}  // namespace
}  // namespace quorvel::mqtt::testing
