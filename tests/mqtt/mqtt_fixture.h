// Shared pieces of the broker tests: a broker with the monitor's
// credentials, a check configuration holder with MQTT settings pointing at
// it, a credential source with the test PKI's client certificate, and a
// logging context whose records the test can wait for.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "api/test_auth.h"
#include "checkconfig/configger.h"
#include "mqtt/broker.h"
#include "run/run_fakes.h"
#include "support/fake_app_config.h"
#include "support/testnet.h"

namespace quorvel::mqtt::testing {

inline constexpr char kToken[] = "test-jwt-0123456789";

inline monitor::v2::GetConfigResponse ConfigAnswer(int port, const std::string& jwt, int samples = 3) {
  monitor::v2::GetConfigResponse c;
  c.set_samples(samples);
  c.add_base_checks("198.51.100.11");
  auto* m = c.mutable_mqtt_config();
  m->set_host("127.0.0.1");
  m->set_port(port);
  m->set_jwt(jwt);
  m->set_prefix("/test");
  return c;
}

// An application state for runMQTTClient: the shared fake with the test
// PKI's client certificate as its credential.
class CertifiedAppConfig : public ::quorvel::testing::FakeAppConfig {
 public:
  CertifiedAppConfig() : FakeAppConfig({"active", std::nullopt}, {"active", std::nullopt}) {
    AsRegisteredMonitor();
    auth.SetCertificate(::quorvel::testing::LoadCertificate(::quorvel::testing::TestPkiDir() + "/client.pem",
                                                            ::quorvel::testing::TestPkiDir() + "/client.key"));
  }
  Result<api::TlsCertificate> GetClientCertificate() const override { return auth.GetClientCertificate(); }
  ::quorvel::testing::TestAuth auth;
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_PKI();
    if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto not installed";
    auto b = Broker::Start(kMonitorName, kToken);
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(*b);
    config_.SetConfigFromApi(ConfigAnswer(broker_->port(), kToken));
    auth_ = std::make_shared<CertifiedAppConfig>();
    auto [ctx, sink] = run::testing::LoggingContext();
    logs_ = sink;
    auto [run_ctx, cancel] = WithCancel(ctx);
    ctx_ = run_ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    if (cancel_) cancel_();
  }

  std::unique_ptr<Broker> broker_;
  checkconfig::Configger config_;
  std::shared_ptr<CertifiedAppConfig> auth_;
  std::shared_ptr<run::testing::CaptureHandler> logs_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace quorvel::mqtt::testing
