// The on-demand request handler and the MQTT task: requests sent with
// Debian's mosquitto_pub (response-topic and user properties), answers read
// with mosquitto_sub, against the real broker; "ntp" against the test
// network's chronyd and fault responders.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "ondemand/mqclient.h"
#include "mqtt/mqtt_fixture.h"
#include "support/scripted_checker.h"
#include "support/eventually.h"
#include "common/logfmt.h"
#include "support/capture_handler.h"
#include "telemetry/fakes.h"
#include "telemetry/tracer_provider.h"

namespace quorvel::mqtt::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const MQTTTopics kTopics(depenv::DeploymentEnvironment::kTest);
const std::string kRequests = "/test/monitors/requests/mon1.test.mon.quorvel.example/";

class RequestTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto up = registry_.NewGauge("local_check_up", "local clock check verdict");
    ASSERT_TRUE(up.ok());
    up->Set(1);
  }
  void TearDown() override { StopTask(); }

 public:
  void StopTask() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }

 protected:
  // runMQTTClient on its own thread until the test's context ends.
  void StartTask(MQTTDeps deps = {}) {
    task_ = std::thread([this, deps] {
      Error err = runMQTTClient(ctx_, auth_, config_, registry_, deps);
      std::lock_guard l(mu_);
      result_ = err;
    });
    ASSERT_TRUE(logs_->WaitFor("mqtt subscription setup")) << logs_->Dump();
    // The manager is handed to the handler right after the first connection.
    std::this_thread::sleep_for(50ms);
  }
  // Member order matters in the user properties: keep it.
  nlohmann::ordered_json Answer(const std::string& line) { return nlohmann::ordered_json::parse(line); }
  json Payload(const std::string& line) { return json::parse(json::parse(line)["payload"].get<std::string>()); }

  metrics::Registry registry_;
  std::thread task_;
  std::mutex mu_;
  Error result_;
};

TEST_F(RequestTest, PrivateAddressAndMetricsAreAnsweredWithTheTraceProperties) {
  StartTask();
  auto sub = Subscriber::Start(*broker_, "answers/#", 3, 15);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"10.0.0.1"})",
                    {{"publish", "response-topic", "answers/private"}}),
            0);
  // The requester's zone would pick the interface the query leaves on.
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"2001:db8::1%lo"})",
                    {{"publish", "response-topic", "answers/zoned"}}),
            0);
  ASSERT_EQ(Publish(*broker_, kRequests + "metrics", "ignored",
                    {{"publish", "response-topic", "answers/metrics"},
                     {"publish", "user-property", "TraceID", "a"},
                     {"publish", "user-property", "SpanID", "b"},
                     {"publish", "user-property", "TraceID", "second"}}),
            0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 3u) << logs_->Dump();

  auto private_answer = Answer(lines[0]);
  EXPECT_EQ(private_answer["topic"], "answers/private");
  EXPECT_EQ(private_answer["payload"], R"({"Error":"private address"})");
  EXPECT_EQ(private_answer["retain"], 0);
  EXPECT_EQ(private_answer["properties"]["user-properties"], nlohmann::ordered_json::parse(R"({"TraceID":"","SpanID":""})"))
      << lines[0];

  auto zoned_answer = Answer(lines[1]);
  EXPECT_EQ(zoned_answer["topic"], "answers/zoned");
  EXPECT_EQ(zoned_answer["payload"], R"({"Error":"zoned address"})");

  auto metrics_answer = Answer(lines[2]);
  EXPECT_EQ(metrics_answer["topic"], "answers/metrics");
  const std::string text = metrics_answer["payload"];
  EXPECT_NE(text.find("# TYPE local_check_up gauge\nlocal_check_up 1\n"), std::string::npos) << text;
  EXPECT_EQ(metrics_answer["properties"]["user-properties"], nlohmann::ordered_json::parse(R"({"TraceID":"a","SpanID":"b"})"))
      << lines[2];
  EXPECT_EQ(logs_->With("mqtt check ntp")[0].Get("ip"), "10.0.0.1");
}

// The value of an unlabelled metric in the registry's exposition text.
std::optional<double> MetricValue(const metrics::Registry& registry, const std::string& name) {
  std::string text;
  (void)metrics::ExpositionText(registry, &text);
  const std::string key = "\n" + name + " ";
  const size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + key.size() - 1));
}

// Bad requests get a log record and no answer, and the handler goes on:
// the one good request sent after them is the only answer. Requests above
// the size the agent takes never reach the handler: the broker holds back
// what exceeds the Maximum Packet Size announced in CONNECT, and the
// session drops a larger payload that still fits before copying it.
TEST_F(RequestTest, MalformedRequestsGetNoAnswerAndLeaveTheHandlerWorking) {
  StartTask();
  auto sub = Subscriber::Start(*broker_, "answers/#", 1, 15);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  const std::vector<std::vector<std::string>> reply = {{"publish", "response-topic", "answers/x"}};
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", "not json", reply), 0);
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"nonsense"})", reply), 0);
  // Above 64 KiB, below the announced packet size: delivered, then dropped.
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", std::string(67000, '['), reply), 0);
  // Above the packet size: never delivered.
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", std::string(100000, '['), reply), 0);
  {
    // Several megabytes, from standard input (too long for an argument).
    ::quorvel::testing::SubprocessOptions o;
    o.argv = broker_->ClientArgs("mosquitto_pub");
    o.argv.insert(o.argv.end(), {"-t", kRequests + "ntp", "-s", "-D", "publish", "response-topic", "answers/x"});
    o.stdin_data = R"({"IP":")" + std::string(5 << 20, '1') + R"("})";
    ASSERT_EQ(::quorvel::testing::RunSubprocess(o, 20s).exit_code, 0);
  }
  ASSERT_EQ(Publish(*broker_, kRequests + "status", "{}", reply), 0);
  ASSERT_EQ(Publish(*broker_, kRequests + "metrics", ""), 0);  // no response topic
  ASSERT_EQ(Publish(*broker_, kRequests + "metrics", "", {{"publish", "response-topic", "answers/good"}}), 0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Answer(lines[0])["topic"], "answers/good");

  // Five messages reached the handler: not the three large ones.
  EXPECT_EQ(logs_->Count("mqtt client message"), 5u) << logs_->Dump();
  ASSERT_EQ(logs_->Count("mqtt request error"), 1u) << logs_->Dump();
  EXPECT_EQ(logs_->Count("request error, invalid ip"), 1u);
  ASSERT_EQ(logs_->Count("mqtt client error"), 1u) << logs_->Dump();
  EXPECT_EQ(logs_->With("mqtt client error")[0].Get("err"), "incoming message dropped: too large (67000 bytes)");
  // Only that one reached the session at all; the broker kept the others.
  EXPECT_EQ(MetricValue(registry_, "mqtt_dropped_messages"), 1);
  ASSERT_EQ(logs_->Count("mqtt response"), 1u);
  EXPECT_NE(logs_->With("mqtt response")[0].Get("err").value_or("").find("response topic"), std::string::npos);
  // The session stayed up throughout.
  EXPECT_EQ(logs_->Count("mqtt connection up"), 1u) << logs_->Dump();
  EXPECT_EQ(broker_->CountInLog("Client mon1.test disconnected"), 0u) << broker_->Log();
  // The oversized payloads are not written to the log.
  EXPECT_EQ(logs_->Dump().find(std::string(1000, '[')), std::string::npos);
  EXPECT_EQ(logs_->Dump().find(std::string(1000, '1')), std::string::npos);
}

// A checker that holds the handler (the test's gate) while requests keep
// coming. Closed until Open(); a request's own deadline also ends a check.
class CheckGate final : public ntp::Checker {
 public:
  void Start(ntp::CheckRequest request, ntp::CheckDone done) override {
    auto shared = std::make_shared<ntp::CheckDone>(std::move(done));
    auto fired = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> finish = [shared, fired] {
      if (fired->exchange(true)) return;
      ntp::CheckResult r;
      r.error = Error::New("checked");
      (*shared)(std::move(r));
    };
    std::unique_lock l(mu_);
    ++started_;
    changed_.notify_all();
    if (open_) {
      l.unlock();
      finish();
      return;
    }
    pending_.push_back(finish);
    registrations_.push_back(request.ctx.OnCancel(finish));
  }
  void Open() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard l(mu_);
      open_ = true;
      pending.swap(pending_);
    }
    for (auto& finish : pending) finish();
  }
  bool WaitStarted(int n) {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, 20s, [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int started_ = 0;
  std::vector<std::function<void()>> pending_;
  std::vector<CancelRegistration> registrations_;
};

// `n` "ntp" requests from one mosquitto_pub (one per line of its input) at
// the given QoS, all answered on answers/burst.
int PublishBurst(const Broker& broker, int n, int qos) {
  ::quorvel::testing::SubprocessOptions o;
  o.argv = broker.ClientArgs("mosquitto_pub");
  o.argv.insert(o.argv.end(), {"-t", kRequests + "ntp", "-l", "-q", std::to_string(qos), "-D", "publish",
                               "response-topic", "answers/burst"});
  for (int i = 0; i < n; ++i) o.stdin_data += R"({"IP":"198.51.100.10"})" "\n";
  auto r = ::quorvel::testing::RunSubprocess(o, 60s);
  return r.exited ? r.exit_code : -1;
}

// Far more QoS 1 requests than the receive queue holds arrive while a
// check is slow: later ones wait (the broker keeps them) and every one is
// answered once the checks go on.
TEST_F(RequestTest, ABurstOfQoS1RequestsBehindASlowCheckIsAnsweredInFull) {
  constexpr int kRequestCount = 300;
  auto gate = std::make_shared<CheckGate>();
  MQTTDeps deps;
  deps.checker = gate.get();
  StartTask(deps);
  struct OpenAtEnd {
    CheckGate& g;
    ~OpenAtEnd() { g.Open(); }
  } open_at_end{*gate};
  auto sub = Subscriber::Start(*broker_, "answers/burst", kRequestCount, 60);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_EQ(PublishBurst(*broker_, kRequestCount, 1), 0);
  ASSERT_TRUE(gate->WaitStarted(1));
  gate->Open();
  auto lines = (*sub)->Wait(60s);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRequestCount)) << logs_->Dump();
  EXPECT_EQ(logs_->Count("mqtt client error"), 0u) << logs_->Dump();
  EXPECT_EQ(logs_->Count("mqtt connection up"), 1u) << logs_->Dump();
}


// QoS 0 requests beyond the receive queue are dropped, counted in the
// metrics and logged once for the whole streak; the one in the handler and
// those queued are answered.
TEST_F(RequestTest, AQoS0FloodIsDroppedBeyondTheQueueCountedAndLoggedOnce) {
  constexpr int kRequestCount = 300;
  auto gate = std::make_shared<CheckGate>();
  FakeClock clock;  // the handler's deadline stands still: the gate alone decides
  MQTTDeps deps;
  deps.checker = gate.get();
  deps.setup.clock = &clock;
  StartTask(deps);
  // The task ends before the clock it sleeps on.
  struct StopTask {
    RequestTest& t;
    ~StopTask() { t.StopTask(); }
  } stop_task{*this};
  struct OpenAtEnd {
    CheckGate& g;
    ~OpenAtEnd() { g.Open(); }
  } open_at_end{*gate};
  // The first request is in the handler before the flood comes, so exactly
  // the queue's worth of the rest is held, however the threads are scheduled.
  ASSERT_EQ(PublishBurst(*broker_, 1, 0), 0);
  ASSERT_TRUE(gate->WaitStarted(1));
  ASSERT_EQ(PublishBurst(*broker_, kRequestCount - 1, 0), 0);
  const int held = 1 + static_cast<int>(ConnectionSettings().receive_queue_limit);
  ASSERT_TRUE(::quorvel::testing::Eventually([&] {
    return MetricValue(registry_, "mqtt_dropped_messages").value_or(0) >= kRequestCount - held;
  }, 20s)) << logs_->Dump();
  EXPECT_EQ(MetricValue(registry_, "mqtt_dropped_messages"), kRequestCount - held);

  // No answer has gone out yet: the subscriber sees exactly those held.
  auto sub = Subscriber::Start(*broker_, "answers/burst", held, 20);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  gate->Open();
  auto lines = (*sub)->Wait();
  EXPECT_EQ(lines.size(), static_cast<size_t>(held));
  ASSERT_EQ(logs_->Count("mqtt client error"), 1u) << logs_->Dump();
  EXPECT_EQ(logs_->With("mqtt client error")[0].Get("err"), "incoming message dropped: receive queue full");
  EXPECT_EQ(logs_->Count("mqtt connection up"), 1u);
}

TEST_F(RequestTest, NTPRequestsMeasureTheServerOnce) {
  QUORVEL_REQUIRE_TESTNET();
  StartTask();
  auto sub = Subscriber::Start(*broker_, "answers/#", 3, 20);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", std::string(R"({"ip":")") + ::quorvel::testing::kChronyV4 + "\"}",
                    {{"publish", "response-topic", "answers/chrony"},
                     {"publish", "user-property", "TraceID", "t1"},
                     {"publish", "user-property", "SpanID", "s1"},
                     {"publish", "user-property", "traceparent",
                      "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}}),
            0);
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", std::string(R"({"IP":")") + ::quorvel::testing::kRateV4 + "\"}",
                    {{"publish", "response-topic", "answers/rate"}}),
            0);
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", std::string(R"({"IP":")") + ::quorvel::testing::kSilentV4 + "\"}",
                    {{"publish", "response-topic", "answers/silent"}}),
            0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 3u) << logs_->Dump();

  json chrony = Payload(lines[0]);
  EXPECT_FALSE(chrony.contains("Error")) << lines[0];
  ASSERT_TRUE(chrony.contains("NTP")) << lines[0];
  EXPECT_EQ(chrony["NTP"]["Stratum"], ::quorvel::testing::kChronyStratum);
  EXPECT_LT(std::abs(chrony["NTP"]["ClockOffset"].get<int64_t>()), 10'000'000);
  EXPECT_GT(chrony["NTP"]["RTT"].get<int64_t>(), 0);
  EXPECT_EQ(chrony["NTP"]["KissCode"], "");
  EXPECT_EQ(Answer(lines[0])["properties"]["user-properties"], nlohmann::ordered_json::parse(R"({"TraceID":"t1","SpanID":"s1"})"));

  json rate = Payload(lines[1]);
  EXPECT_EQ(rate["Error"], "RATE") << lines[1];
  EXPECT_EQ(rate["NTP"]["Stratum"], 0);
  EXPECT_EQ(rate["NTP"]["KissCode"], "RATE");

  json silent = Payload(lines[2]);
  EXPECT_FALSE(silent.contains("NTP")) << lines[2];
  EXPECT_EQ(silent["Error"].get<std::string>().rfind("network: ", 0), 0u) << lines[2];
}

// The on-demand check takes one sample on a copy of the configuration; the
// shared configuration (which the monitor's own checks read) keeps its count.
TEST_F(RequestTest, OnDemandCheckUsesAPrivateCopyWithOneSample) {
  ::quorvel::testing::ScriptedChecker checker;
  checker.Default(::quorvel::testing::ScriptedCheck::Failure(Error::New("refused by the test")));
  MQTTDeps deps;
  deps.checker = &checker;
  StartTask(deps);
  auto sub = Subscriber::Start(*broker_, "answers/#", 1, 15);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"198.51.100.10"})",
                    {{"publish", "response-topic", "answers/one"}}),
            0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Payload(lines[0]), json::parse(R"({"Error":"refused by the test"})"));
  ASSERT_EQ(checker.Calls().size(), 1u);
  EXPECT_EQ(checker.Calls()[0].samples, 1);
  EXPECT_EQ(config_.GetConfig()->Samples, 3);
}

// An orderly stop replaces the retained online status with the offline one
// at once, not after the will's delay (the production 30 s here), and ends
// the session with a DISCONNECT within 2 s.
TEST_F(RequestTest, StoppingTheTaskLeavesTheRetainedStatusOfflineAtOnce) {
  StartTask();
  ASSERT_TRUE(broker_->WaitForLog("Received PUBLISH from mon1.test")) << broker_->Log();
  const auto stop = std::chrono::steady_clock::now();
  cancel_();
  task_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  EXPECT_TRUE(result_.ok()) << result_.message();
  EXPECT_EQ(logs_->Count("Failed to disconnect MQTT"), 0u) << logs_->Dump();
  ASSERT_TRUE(broker_->WaitForLog("Client mon1.test disconnected.")) << broker_->Log();
  auto sub = Subscriber::Start(*broker_, kTopics.Status(kMonitorName), 1, 5);
  ASSERT_TRUE(sub.ok());
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u) << broker_->Log();
  EXPECT_EQ(Payload(lines[0])["Online"], false) << lines[0];
  EXPECT_EQ(json::parse(lines[0])["retain"], 1);
  EXPECT_GT(json::parse(lines[0])["properties"]["message-expiry-interval"], 86000);
}

// What the task reports to the monitor's status: each request the handler
// took as answered (an answer went out, also one with a check's error) or
// refused, and the session coming up, going down with the broker and
// coming back.
TEST_F(RequestTest, EachRequestsOutcomeAndEachSessionChangeAreReported) {
  std::mutex mu;
  std::vector<bool> outcomes;
  std::vector<bool> sessions;
  FakeClock clock;  // steps the pause before the reconnection
  MQTTDeps deps;
  deps.setup.clock = &clock;
  deps.on_request = [&](bool answered) {
    std::lock_guard l(mu);
    outcomes.push_back(answered);
  };
  deps.setup.on_session = [&](bool up) {
    std::lock_guard l(mu);
    sessions.push_back(up);
  };
  StartTask(deps);
  auto sub = Subscriber::Start(*broker_, "answers/#", 2, 15);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  const std::vector<std::vector<std::string>> reply = {{"publish", "response-topic", "answers/x"}};
  const struct {
    std::string kind, payload;
    bool with_reply;
    bool answered;
  } requests[] = {
      {"metrics", "", true, true},
      {"ntp", R"({"IP":"10.0.0.1"})", true, true},  // answered with "private address"
      {"ntp", "not json", true, false},
      {"ntp", R"({"IP":"nonsense"})", true, false},
      {"metrics", "", false, false},  // nowhere to answer
      {"status", "{}", true, false},  // not a request kind
  };
  std::vector<bool> expected;
  for (const auto& r : requests) {
    ASSERT_EQ(Publish(*broker_, kRequests + r.kind, r.payload, r.with_reply ? reply : decltype(reply){}), 0);
    expected.push_back(r.answered);
  }
  EXPECT_EQ((*sub)->Wait().size(), 2u);
  auto seen = [&](const std::vector<bool>& v, size_t n, std::chrono::milliseconds bound = 10s) {
    return ::quorvel::testing::Eventually(
        [&] {
          std::lock_guard l(mu);
          return v.size() >= n;
        },
        bound);
  };
  ASSERT_TRUE(seen(outcomes, expected.size())) << logs_->Dump();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(sessions, std::vector<bool>{true});
  }

  ASSERT_FALSE(broker_->Restart());
  ASSERT_TRUE(seen(sessions, 2)) << logs_->Dump();
  for (int i = 0; i < 100 && !seen(sessions, 3, 100ms); ++i) clock.Advance(10s);
  ASSERT_TRUE(seen(sessions, 3)) << logs_->Dump();
  StopTask();
  std::lock_guard l(mu);
  EXPECT_EQ(sessions, (std::vector<bool>{true, false, true, false}));
}

TEST(MQClientTest, WithoutAManagerNothingIsSent) {
  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));
  auto [ctx, sink] = run::testing::LoggingContext();
  mqclient client(kTopics, config, log::FromContext(ctx), metrics::Registry());
  Message m;
  m.topic = kRequests + "metrics";
  m.response_topic = "answers/x";
  client.Handler(m);
  EXPECT_EQ(sink->Count("mq==nil"), 1u);
  EXPECT_EQ(sink->Count("mqtt response"), 1u);

  m.topic = "/test/monitors/requests/only-three";
  client.Handler(m);
  ASSERT_EQ(sink->Count("mqtt request error"), 1u);
  EXPECT_EQ(sink->With("mqtt request error")[0].Get("err"), "could not parse request topic: \"/requests/only-three\"");
}

TEST(MQClientTest, NoConfigurationNoCheck) {
  checkconfig::Configger empty;
  auto [ctx, sink] = run::testing::LoggingContext();
  ::quorvel::testing::ScriptedChecker checker;
  mqclient client(kTopics, empty, log::FromContext(ctx), metrics::Registry(), &checker);
  Message m;
  m.topic = kRequests + "ntp";
  m.payload = R"({"IP":"198.51.100.10"})";
  client.Handler(m);
  EXPECT_EQ(sink->Count("no config available"), 1u);
  EXPECT_TRUE(checker.Calls().empty());
}

// Each request is bounded by 5 s on the client's clock: a check that would
// hang ends with the deadline and its error is the answer's.
TEST(MQClientTest, ARequestEndsAfterFiveSecondsOnTheClock) {
  FakeClock clock;
  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));
  auto [ctx, sink] = run::testing::LoggingContext();
  ::quorvel::testing::ScriptedChecker checker(&clock);
  ::quorvel::testing::ScriptedCheck hangs;
  hangs.until_ended = true;
  checker.Default(hangs);
  std::optional<Context> check;
  mqclient client(kTopics, config, log::FromContext(ctx), metrics::Registry(), &checker, &clock);
  Message m;
  m.topic = kRequests + "ntp";
  m.payload = R"({"IP":"198.51.100.10"})";
  const Clock::SteadyTime start = clock.Now();
  std::thread handler([&] { client.Handler(m); });
  // A failed assertion still ends the request (past its deadline) and joins.
  struct JoinOnExit {
    FakeClock& clock;
    std::thread& thread;
    ~JoinOnExit() {
      if (!thread.joinable()) return;
      clock.Advance(1h);
      thread.join();
    }
  } join_on_exit{clock, handler};
  ASSERT_TRUE(::quorvel::testing::Eventually([&] { return checker.Calls().size() == 1; }));
  check = checker.Calls()[0].ctx;
  ASSERT_TRUE(check->Deadline());
  EXPECT_EQ(*check->Deadline(), start + kHandlerDeadline);
  clock.Advance(kHandlerDeadline - 1ms);
  EXPECT_FALSE(check->Done());
  clock.Advance(1ms);
  handler.join();
  ASSERT_EQ(sink->Count("ntp check error"), 1u) << sink->Dump();
  EXPECT_EQ(sink->With("ntp check error")[0].Get("err"), "context deadline exceeded");
}

TEST(MQClientTest, StopBeforeTheBrokerWasReachedIsNoError) {
  FakeClock clock;
  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));  // nothing listens on port 1
  auto [root, sink] = run::testing::LoggingContext();
  auto [ctx, cancel] = WithCancel(root);
  MQTTDeps deps;
  deps.setup.clock = &clock;
  Error result = Error::New("not run");
  std::thread task([&] { result = runMQTTClient(ctx, std::make_shared<CertifiedAppConfig>(), config, {}, deps); });
  ASSERT_TRUE(sink->WaitFor("mqtt connect")) << sink->Dump();
  EXPECT_NE(sink->With("mqtt connect")[0].Get("err").value_or("").find("refused"), std::string::npos) << sink->Dump();
  cancel();
  task.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

// A request's trace context reaches both the exported span and the check:
// the "mqtt-ntp" span is the remote parent's child with its trace state, and
// what the check logs with its context carries the baggage.
TEST(MQClientTest, TheRequestsTraceContextReachesTheSpanAndTheChecksRecords) {
  auto exporter = std::make_shared<telemetry::testing::RecordingExporter<telemetry::SpanData>>();
  auto processor = std::make_shared<telemetry::BatchProcessor<telemetry::SpanData>>(exporter, telemetry::BatchOptions{});
  auto provider = std::make_shared<telemetry::RecordingTracerProvider>(processor);
  trace::SetTracerProvider(provider);
  struct Restore {
    ~Restore() { trace::SetTracerProvider(nullptr); }
  } restore;

  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));
  auto capture = std::make_shared<::quorvel::testing::CaptureHandler>();
  ::quorvel::testing::ScriptedChecker checker;
  trace::SpanContext seen;
  checker.OnStart([&](const ntp::CheckRequest& request) {
    seen = trace::SpanFromContext(request.ctx)->GetContext();
    log::FromContext(request.ctx).InfoContext(request.ctx, "checked");
  });
  mqclient client(kTopics, config, log::Logger(std::make_shared<log::TraceHandler>(capture)), metrics::Registry(),
                  &checker);
  Message m;
  m.topic = kRequests + "ntp";
  m.payload = R"({"IP":"198.51.100.10"})";
  m.user_properties = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                       {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
                       {"baggage", "tenant=ntp"}};
  client.Handler(m);
  ASSERT_EQ(checker.Calls().size(), 1u);
  ASSERT_FALSE(provider->ForceFlush(Context::Background()));

  auto spans = exporter->all();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "mqtt-ntp");
  EXPECT_EQ(spans[0].context.TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  trace::SpanContext parent;
  parent.span_id = spans[0].parent_span_id;
  EXPECT_EQ(parent.SpanIdHex(), "b7ad6b7169203331");
  EXPECT_EQ(spans[0].context.trace_state, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  EXPECT_EQ(seen.SpanIdHex(), spans[0].context.SpanIdHex());
  auto checked = capture->With("checked");
  ASSERT_EQ(checked.size(), 1u) << capture->Dump();
  EXPECT_EQ(checked[0].Get("tenant"), "ntp") << capture->Dump();
  EXPECT_EQ(checked[0].Get("trace_id"), "0af7651916cd43dd8448eb211c80319c") << capture->Dump();
}

}  // namespace
}  // namespace quorvel::mqtt::testing
