// Setup and its connection manager against a real mosquitto broker, with
// Debian's mosquitto_sub/mosquitto_pub as the independent clients: the
// CONNECT settings, the retained status and the will, reconnection with a
// renewed token and certificate, orderly stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "mqtt/mqtt_fixture.h"
#include "mqtt/setup.h"
#include "mqtt/topics.h"
#include "support/eventually.h"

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

TEST_F(BrokerTest, WithoutAStatusTopicThereIsNoWillAndNoStatusButTheSubscriptions) {
  auto mq = mqtt::Setup(ctx_, kMonitorName, "", {kTopics.RequestSubscription(kMonitorName)}, std::nullopt, config_,
                        auth_);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(logs_->WaitFor("mqtt subscription setup")) << logs_->Dump();
  ASSERT_TRUE(broker_->WaitForLog("/test/monitors/requests/mon1.test.mon.quorvel.example/+ (QoS 1)")) << broker_->Log();
  EXPECT_EQ(broker_->CountInLog("Will message specified"), 0u) << broker_->Log();
  EXPECT_EQ(logs_->Count("sending mqtt status message"), 0u);

  // Incoming messages without a router are logged as unhandled.
  ASSERT_EQ(Publish(*broker_, "/test/monitors/requests/mon1.test.mon.quorvel.example/ntp", "hello"), 0);
  ASSERT_TRUE(logs_->WaitFor("mqtt message (unhandled)")) << logs_->Dump();
  EXPECT_EQ(logs_->With("mqtt message (unhandled)")[0].Get("payload"), "hello");
  (*mq)->Close();
}

TEST_F(BrokerTest, WithoutACredentialSourceSetupFailsBeforeConnecting) {
  auto mq = mqtt::Setup(ctx_, kMonitorName, "", {}, std::nullopt, config_, nullptr);
  ASSERT_FALSE(mq.ok());
  EXPECT_EQ(mq.error().message(), "no auth provider configured");
  EXPECT_EQ(broker_->CountInLog("New connection"), 0u);
}

// A refused token is logged and retried every 10 seconds (on the test's
// clock); the token renewed in the settings is used at the next attempt.
TEST_F(BrokerTest, RefusedTokenIsRetriedAndARenewedTokenIsUsedWithoutANewSetup) {
  FakeClock clock;
  config_.SetConfigFromApi(ConfigAnswer(broker_->port(), "stale-token"));
  SetupOptions options;
  options.clock = &clock;
  auto mq = mqtt::Setup(ctx_, kMonitorName, kTopics.Status(kMonitorName), {}, std::nullopt, config_, auth_, options);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(logs_->WaitFor("mqtt connect")) << logs_->Dump();
  EXPECT_NE(logs_->With("mqtt connect")[0].Get("err").value_or("").find("Not authorized"), std::string::npos) << logs_->Dump();
  EXPECT_FALSE((*mq)->Connected());

  config_.SetConfigFromApi(ConfigAnswer(broker_->port(), kToken));
  // The pause between attempts is 10 s: 9 s are not enough.
  // Both the retry pause and the hourly status refresh sleep on the clock.
  ASSERT_TRUE(clock.WaitForSleepCalls(2));
  clock.Advance(9s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs_->Count("mqtt connection up"), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(logs_->WaitFor("mqtt connection up")) << logs_->Dump();
  const auto history = clock.SleepHistory();
  EXPECT_NE(std::find(history.begin(), history.end(), std::chrono::nanoseconds(10s)), history.end());
  (*mq)->Close();
}

// The broker goes away and comes back with a new password: the manager reconnects after its pause with the
// renewed token and the renewed certificate, resumes the session (clean
// start off), subscribes again and announces itself again.
TEST_F(BrokerTest, BrokerRestartReconnectsWithRenewedCredentialsAndAnnouncesAgain) {
  FakeClock clock;
  SetupOptions options;
  options.clock = &clock;
  auto mq = mqtt::Setup(ctx_, kMonitorName, kTopics.Status(kMonitorName), {kTopics.RequestSubscription(kMonitorName)},
                        std::nullopt, config_, auth_, options);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(logs_->WaitFor("sending mqtt status message")) << logs_->Dump();

  const std::string renewed_token = "renewed-jwt-abcdef";
  config_.SetConfigFromApi(ConfigAnswer(broker_->port(), renewed_token));
  auth_->auth.SetCertificate(::quorvel::testing::LoadCertificate(::quorvel::testing::TestPkiDir() + "/client-renewed.pem",
                                                                 ::quorvel::testing::TestPkiDir() + "/client-renewed.key"));
  const int handshakes_before = auth_->auth.handshakes();
  ASSERT_TRUE(broker_->Restart(renewed_token).ok());
  ASSERT_TRUE(logs_->WaitFor("mqtt client error")) << logs_->Dump();

  // Pauses on the test clock until the session is back (bounded).
  for (int i = 0; i < 100 && logs_->Count("mqtt connection up") < 2; ++i) {
    clock.Advance(10s);
    logs_->WaitFor("mqtt connection up", 2, 100ms);
  }
  ASSERT_EQ(logs_->Count("mqtt connection up"), 2u) << logs_->Dump();
  ASSERT_TRUE(logs_->WaitFor("sending mqtt status message", 2)) << logs_->Dump();
  EXPECT_GT(auth_->auth.handshakes(), handshakes_before);
  EXPECT_TRUE(broker_->WaitForLog("as mon1.test (p5, c0, k120, u'mon1.test.mon.quorvel.example')")) << broker_->Log();
  EXPECT_TRUE(broker_->WaitForLog("/test/monitors/requests/mon1.test.mon.quorvel.example/+ (QoS 1)", 2));

  // The broker keeps no retained messages across the restart: this one is
  // the new announcement.
  auto sub = Subscriber::Start(*broker_, kTopics.Status(kMonitorName), 1, 10);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(json::parse(lines[0])["payload"].get<std::string>())["Online"], true);
  (*mq)->Close();
}

// The status refresh republishes every hour of the manager's clock.
TEST_F(BrokerTest, StatusIsRefreshedHourly) {
  FakeClock clock;
  SetupOptions options;
  options.clock = &clock;
  // The hour's jump must not overtake the broker's answer to the first one.
  options.publish_timeout = 2h;
  auto mq = mqtt::Setup(ctx_, kMonitorName, kTopics.Status(kMonitorName), {}, std::nullopt, config_, auth_, options);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(logs_->WaitFor("sending mqtt status message")) << logs_->Dump();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59min);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logs_->Count("sending mqtt status message"), 1u);
  clock.Advance(1min);
  ASSERT_TRUE(logs_->WaitFor("sending mqtt status message", 2)) << logs_->Dump();
  EXPECT_EQ(logs_->Count("mqtt status publish error"), 0u) << logs_->Dump();
  (*mq)->Close();
}

// The monitor may publish its status and API tests; this broker refuses
// both to it (readers may still read them).
const char kDenyStatusWrites[] =
    "user mon1.test.mon.quorvel.example\n"
    "topic read /test/monitors/status/#\n"
    "topic readwrite answers/#\n";

Result<std::unique_ptr<Broker>> DenyingBroker() {
  BrokerOptions o;
  o.acl = kDenyStatusWrites;
  return Broker::Start(kMonitorName, kToken, o);
}

// A QoS 1 publication reports the broker's answer: accepted, or refused
// with the reason code the broker gave (135, Not authorized, for a topic
// the ACL denies).
TEST_F(BrokerTest, QoS1PublishReportsTheBrokersAnswer) {
  auto broker = DenyingBroker();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  config_.SetConfigFromApi(ConfigAnswer((*broker)->port(), kToken));
  auto mq = mqtt::Setup(ctx_, kMonitorName, "", {}, std::nullopt, config_, auth_);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_FALSE((*mq)->AwaitConnection(ctx_)) << logs_->Dump();

  struct Case {
    std::string topic;
    int qos;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"answers/allowed", 1, ""},
      {kTopics.StatusAPITest(kMonitorName), 1, "publish refused by the broker: Not authorized (reason code 135)"},
      // QoS 0 has no answer to wait for.
      {kTopics.StatusAPITest(kMonitorName), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic + " qos " + std::to_string(c.qos));
    Message m;
    m.topic = c.topic;
    m.payload = "API test";
    m.qos = c.qos;
    Error err = (*mq)->Publish(ctx_, m);
    EXPECT_EQ(err.message(), c.error) << (*broker)->Log();
  }
  EXPECT_TRUE((*broker)->WaitForLog("Denied PUBLISH from mon1.test")) << (*broker)->Log();
  EXPECT_TRUE((*mq)->Connected());
  (*mq)->Close();
}

// The online announcement is refused: that is logged as the status's
// publication error, with the broker's reason.
TEST_F(BrokerTest, ARefusedStatusAnnouncementIsLogged) {
  auto broker = DenyingBroker();
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  config_.SetConfigFromApi(ConfigAnswer((*broker)->port(), kToken));
  auto mq = mqtt::Setup(ctx_, kMonitorName, kTopics.Status(kMonitorName), {}, std::nullopt, config_, auth_);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(logs_->WaitFor("mqtt status publish error")) << logs_->Dump();
  const auto record = logs_->With("mqtt status publish error")[0];
  EXPECT_EQ(record.level, log::Level::kWarn);
  EXPECT_NE(record.Get("err").value_or("").find("reason code 135"), std::string::npos) << logs_->Dump();
  (*mq)->Close();
}

// A broker that stops answering (SIGSTOP) leaves a QoS 1 publication
// waiting until the publish time-out on the manager's clock.
TEST_F(BrokerTest, AnUnansweredPublishEndsAfterTheTimeOutOnTheClock) {
  FakeClock clock;
  SetupOptions options;
  options.clock = &clock;
  auto mq = mqtt::Setup(ctx_, kMonitorName, "", {}, std::nullopt, config_, auth_, options);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_FALSE((*mq)->AwaitConnection(ctx_)) << logs_->Dump();
  ASSERT_TRUE(broker_->Signal(SIGSTOP).ok());
  struct Resume {
    Broker& b;
    ~Resume() { (void)b.Signal(SIGCONT); }
  } resume{*broker_};

  Message m;
  m.topic = "answers/late";
  m.qos = 1;
  std::optional<Error> result;
  std::mutex mu;
  // Registered before it returns, so its deadline is 10 s from now.
  (*mq)->PublishAsync(m, [&](const Error& err) {
    std::lock_guard l(mu);
    result = err;
  });
  // Nothing ends it before its time; then the time-out does.
  clock.Advance(9s);
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(result.has_value());
  }
  clock.Advance(1s);
  ASSERT_TRUE(::quorvel::testing::Eventually([&] {
    std::lock_guard l(mu);
    return result.has_value();
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(result->message(), "publish: no answer from the broker within 10s");
  }
  (*mq)->Close();
}

// The manager's loop sleeps until it has work, and the keep-alive is work:
// a quiet connection sends PINGREQs in time and outlives one and a half
// keep-alives (7.5 s here), after which the broker would drop it.
TEST_F(BrokerTest, AQuietConnectionIsKeptAliveWithPings) {
  SetupOptions options;
  options.keep_alive = 5s;  // the least libmosquitto accepts
  auto mq = mqtt::Setup(ctx_, kMonitorName, "", {}, std::nullopt, config_, auth_, options);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_FALSE((*mq)->AwaitConnection(ctx_)) << logs_->Dump();
  ASSERT_TRUE(broker_->WaitForLog("as mon1.test (p5, c1, k5,")) << broker_->Log();
  ASSERT_TRUE(broker_->WaitForLog("Received PINGREQ from mon1.test", 2, 20s)) << broker_->Log();
  EXPECT_TRUE(broker_->WaitForLog("Sending PINGRESP to mon1.test", 2)) << broker_->Log();
  EXPECT_TRUE((*mq)->Connected());
  EXPECT_EQ(broker_->CountInLog("New client connected"), 1u) << broker_->Log();
  EXPECT_EQ(broker_->CountInLog("exceeded timeout"), 0u) << broker_->Log();
  (*mq)->Close();
}

// An orderly stop waits for the farewell's acknowledgement for a second on
// the manager's clock. A broker that stops answering holds the stop until
// then and no longer, and the DISCONNECT that follows asks for the will,
// which the broker publishes after its delay once it runs again.
TEST_F(BrokerTest, AStopTheBrokerDoesNotAnswerEndsAfterTheFarewellWaitAndLeavesTheWill) {
  FakeClock clock;
  SetupOptions options;
  options.clock = &clock;
  options.will_delay_seconds = 1;
  const std::string status_topic = kTopics.Status(kMonitorName);
  auto mq = mqtt::Setup(ctx_, kMonitorName, status_topic, {}, std::nullopt, config_, auth_, options);
  ASSERT_TRUE(mq.ok()) << mq.error().message();
  ASSERT_TRUE(broker_->WaitForLog("Sending PUBACK to mon1.test")) << broker_->Log();  // the announcement
  ASSERT_TRUE(broker_->Signal(SIGSTOP).ok());
  struct Resume {
    Broker& b;
    ~Resume() { (void)b.Signal(SIGCONT); }
  } resume{*broker_};

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (*mq)->Close();
    closed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed.load());
  clock.Advance(1s);
  EXPECT_TRUE(::quorvel::testing::Eventually([&] { return closed.load(); }));
  closer.join();

  ASSERT_TRUE(broker_->Signal(SIGCONT).ok());
  // The farewell (retained, offline), then the will (offline) a second later.
  auto sub = Subscriber::Start(*broker_, status_topic, 2, 10);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 2u) << broker_->Log();
  for (const auto& line : lines) {
    EXPECT_EQ(json::parse(json::parse(line)["payload"].get<std::string>())["Online"], false) << line;
  }
}

// A broker certificate that fails verification is named with its reason,
// in the words of the HTTP client.
TEST_F(BrokerTest, RefusedBrokerCertificatesAreLoggedWithTheirReason) {
  struct Case {
    std::string server_cert;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"server-expired", "connect: x509: SSL certificate problem: certificate has expired"},
      {"server-wrongname", "connect: x509: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"server-otherroot", "connect: x509: SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_cert);
    BrokerOptions o;
    o.server_cert = c.server_cert;
    auto broker = Broker::Start(kMonitorName, kToken, o);
    ASSERT_TRUE(broker.ok()) << broker.error().message();
    config_.SetConfigFromApi(ConfigAnswer((*broker)->port(), kToken));
    auto [ctx, sink] = run::testing::LoggingContext();
    FakeClock clock;  // no second attempt
    SetupOptions options;
    options.clock = &clock;
    auto mq = mqtt::Setup(ctx, kMonitorName, "", {}, std::nullopt, config_, auth_, options);
    ASSERT_TRUE(mq.ok()) << mq.error().message();
    ASSERT_TRUE(sink->WaitFor("mqtt connect")) << sink->Dump();
    EXPECT_EQ(sink->With("mqtt connect")[0].Get("err"), c.reason) << sink->Dump();
    (*mq)->Close();
  }
}

TEST_F(BrokerTest, WithoutAMonitorNameSetupSaysWhatIsMissing) {
  auto mq = mqtt::Setup(ctx_, "", "", {}, std::nullopt, config_, auth_);
  ASSERT_FALSE(mq.ok());
  EXPECT_EQ(mq.error().message(),
            "mqtt client: no monitor name: the MQTT client identifier and user name come from the monitor's TLS "
            "name, which is empty");
}

// A process that dies without an MQTT DISCONNECT leaves the offline will,
// published by the broker once the will delay has passed (shortened here
// from the production 30 s).
TEST_F(BrokerTest, KilledClientLeavesTheRetainedOfflineWillAfterTheWillDelay) {
  const std::string status_topic = kTopics.Status(kMonitorName);
  auto child = ::quorvel::testing::Subprocess::Fork([&]() -> int {
    SetupOptions options;
    options.will_delay_seconds = 3;
    auto mq = mqtt::Setup(ctx_, kMonitorName, status_topic, {}, std::nullopt, config_, auth_, options);
    if (!mq.ok()) return 2;
    if (!logs_->WaitFor("sending mqtt status message")) return 3;
    std::printf("announced\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);  // killed long before
    return 0;
  });
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE((*child)->WaitForStdout("announced", 10s)) << (*child)->err();
  ASSERT_TRUE(broker_->WaitForLog("Received PUBLISH from mon1.test")) << broker_->Log();

  auto sub = Subscriber::Start(*broker_, status_topic, 2, 20);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_TRUE((*sub)->process->WaitForStdout("\\\"Online\\\":true", 5s));
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_FALSE((*child)->Signal(SIGKILL));
  (*child)->Wait(5s);

  EXPECT_FALSE((*sub)->process->WaitForStdout("\\\"Online\\\":false", 1500ms)) << "will before its delay";
  ASSERT_TRUE((*sub)->process->WaitForStdout("\\\"Online\\\":false", 10s)) << broker_->Log();
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 2500ms);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 2u);
  json will = json::parse(lines[1]);
  EXPECT_GT(will["properties"]["message-expiry-interval"], 86000);
  // Retained: a later subscriber still reads it.
  auto late = Subscriber::Start(*broker_, status_topic, 1, 10);
  ASSERT_TRUE(late.ok());
  auto late_lines = (*late)->Wait();
  ASSERT_EQ(late_lines.size(), 1u);
  EXPECT_EQ(json::parse(json::parse(late_lines[0])["payload"].get<std::string>())["Online"], false);

  // The session outlives the connection (session expiry 60 s): a client
  // resuming it under the monitor's identifier finds it present.
  auto args = broker_->ClientArgs("mosquitto_sub");
  args.insert(args.end(), {"-i", "mon1.test", "-c", "-x", "60", "-t", "x", "-C", "1", "-W", "1"});
  ::quorvel::testing::SubprocessOptions o;
  o.argv = args;
  ::quorvel::testing::RunSubprocess(o, 10s);
  EXPECT_TRUE(broker_->WaitForLog("Sending CONNACK to mon1.test (1, 0)")) << broker_->Log();
}

}  // namespace
}  // namespace quorvel::mqtt::testing
