// Setup and its connection manager against a real mosquitto broker, with
// Debian's mosquitto_sub/mosquitto_pub as the independent clients: the
// CONNECT settings, the retained status and the will, reconnection with a
// renewed token and certificate, orderly stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt/mqclient.h"
#include "mqtt/mqtt_fixture.h"
#include "mqtt/setup.h"
#include "mqtt/topics.h"

namespace quorvel::mqtt::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const MQTTTopics kTopics(depenv::DeploymentEnvironment::kTest);

TEST_F(BrokerTest, ConnectCarriesTheSettingsAndTheRetainedOnlineStatusExpires) {
  auto mq = mqtt::Setup(ctx_, kMonitorName, kTopics.Status(kMonitorName), {kTopics.RequestSubscription(kMonitorName)},
                  std::nullopt, config_, auth_);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(logs_->WaitFor("mqtt subscription setup")) << logs_->Dump();
  ASSERT_TRUE(logs_->WaitFor("sending mqtt status message")) << logs_->Dump();
  EXPECT_EQ(logs_->With("mqtt")[0].Get("clientID"), "mon1.test");

  // Client identifier, MQTT 5, clean start, keep-alive and user name as the
  // broker saw them, and the will.
  EXPECT_TRUE(broker_->WaitForLog("as mon1.test (p5, c1, k120, u'mon1.test.mon.quorvel.example')"))
      << broker_->Log();
  EXPECT_TRUE(broker_->WaitForLog("Will message specified")) << broker_->Log();
  EXPECT_TRUE(broker_->WaitForLog("/test/monitors/requests/mon1.test.mon.quorvel.example/+ (QoS 1)")) << broker_->Log();

  auto sub = Subscriber::Start(*broker_, kTopics.Status(kMonitorName), 1, 10);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u) << broker_->Log();
  json m = json::parse(lines[0]);
  EXPECT_EQ(m["retain"], 1);
  EXPECT_GT(m["properties"]["message-expiry-interval"], 86000);
  EXPECT_LE(m["properties"]["message-expiry-interval"], 86400);
  EXPECT_EQ(json::parse(m["payload"].get<std::string>())["Online"], true) << lines[0];
  (*mq)->Close();
}

}  // namespace
}  // namespace quorvel::mqtt::testing
