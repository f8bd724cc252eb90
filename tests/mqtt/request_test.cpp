// The on-demand request handler and the MQTT task: requests sent with
// Debian's mosquitto_pub (response-topic and user properties), answers read
// with mosquitto_sub, against the real broker; "ntp" against the test
// network's chronyd and fault responders.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "mqtt/mqclient.h"
#include "mqtt/mqtt_fixture.h"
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

// Adds the client task and a metrics registry to the broker fixture. The task uses the fixture's
// members through `this`, so it has to be joined before they are destroyed.
class RequestTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested for here.
    if (IsSkipped() || HasFatalFailure()) return;
    // Gives the "metrics" request a known line to find in its answer: "local_check_up 1".
    auto up = registry_.NewGauge("local_check_up", "local clock check verdict");
    ASSERT_TRUE(up.ok());
    up->Set(1);
  }
  void TearDown() override {
    // Cancel comes first, because the task runs until its context ends and join would otherwise
    // block. The thread is not joinable if the test never started it or has already joined it.
    if (cancel_) cancel_();
    if (task_.joinable()) task_.join();
  }
  // runMQTTClient on its own thread until the test's context ends.
  void StartTask(MQTTDeps deps = {}) {
    // `deps` is captured by copy, since StartTask returns while the thread is still running.
    task_ = std::thread([this, deps] {
      Error err = runMQTTClient(ctx_, auth_, config_, registry_, deps);
      std::lock_guard l(mu_);
      result_ = err;
    });
    // A failed assertion here leaves only StartTask; the calling test goes on.
    ASSERT_TRUE(logs_->WaitFor("mqtt subscription setup")) << logs_->Dump();
    // The manager is handed to the handler right after the first connection.
    std::this_thread::sleep_for(50ms);
  }
  // Member order matters in the user properties: keep it.
  nlohmann::ordered_json Answer(const std::string& line) { return nlohmann::ordered_json::parse(line); }
  // Parses twice: the subscriber's line is a JSON object, and its "payload" is a string that holds
  // JSON itself.
  json Payload(const std::string& line) { return json::parse(json::parse(line)["payload"].get<std::string>()); }

  metrics::Registry registry_;
  std::thread task_;
  std::mutex mu_;
  // Written when runMQTTClient returns, so it means something only after the task has been joined.
  Error result_;
};

TEST_F(RequestTest, PrivateAddressAndMetricsAreAnsweredWithTheTraceProperties) {
  StartTask();
  auto sub = Subscriber::Start(*broker_, "answers/#", 2, 15);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"10.0.0.1"})",
                    {{"publish", "response-topic", "answers/private"}}),
            0);
  // TraceID is sent twice, and the answer below must carry the first value, "a". The payload is
  // not JSON, which a metrics request does not mind.
  ASSERT_EQ(Publish(*broker_, kRequests + "metrics", "ignored",
                    {{"publish", "response-topic", "answers/metrics"},
                     {"publish", "user-property", "TraceID", "a"},
                     {"publish", "user-property", "SpanID", "b"},
                     {"publish", "user-property", "TraceID", "second"}}),
            0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 2u) << logs_->Dump();

  auto private_answer = Answer(lines[0]);
  EXPECT_EQ(private_answer["topic"], "answers/private");
  EXPECT_EQ(private_answer["payload"], R"({"Error":"private address"})");
  EXPECT_EQ(private_answer["retain"], 0);
  // The request had no user properties, yet the answer carries both names with empty values. The
  // ordered JSON type makes this comparison check their order as well.
  EXPECT_EQ(private_answer["properties"]["user-properties"], nlohmann::ordered_json::parse(R"({"TraceID":"","SpanID":""})"))
      << lines[0];

  auto metrics_answer = Answer(lines[1]);
  EXPECT_EQ(metrics_answer["topic"], "answers/metrics");
  const std::string text = metrics_answer["payload"];
  EXPECT_NE(text.find("# TYPE local_check_up gauge\nlocal_check_up 1\n"), std::string::npos) << text;
  EXPECT_EQ(metrics_answer["properties"]["user-properties"], nlohmann::ordered_json::parse(R"({"TraceID":"a","SpanID":"b"})"))
      << lines[1];
  EXPECT_EQ(logs_->With("mqtt check ntp")[0].Get("ip"), "10.0.0.1");
}

// Bad requests get a log record and no answer, and the handler goes on:
// the one good request sent after them is the only answer.
TEST_F(RequestTest, MalformedRequestsGetNoAnswerAndLeaveTheHandlerWorking) {
  StartTask();
  auto sub = Subscriber::Start(*broker_, "answers/#", 1, 15);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  const std::vector<std::vector<std::string>> reply = {{"publish", "response-topic", "answers/x"}};
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", "not json", reply), 0);
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"nonsense"})", reply), 0);
  // 100000 open brackets are extremely deep nesting; they have to end as a parse error without
  // exhausting the stack.
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", std::string(100000, '['), reply), 0);
  {
    // Several megabytes, from standard input (too long for an argument).
    ::quorvel::testing::SubprocessOptions o;
    o.argv = broker_->ClientArgs("mosquitto_pub");
    // With -s mosquitto_pub sends the whole of standard input as one message.
    o.argv.insert(o.argv.end(), {"-t", kRequests + "ntp", "-s", "-D", "publish", "response-topic", "answers/x"});
    // 5 << 20 is 5242880 digits, inside JSON that is otherwise well formed, so size is the reason
    // for refusal.
    o.stdin_data = R"({"IP":")" + std::string(5 << 20, '1') + R"("})";
    ASSERT_EQ(::quorvel::testing::RunSubprocess(o, 20s).exit_code, 0);
  }
  // This topic parses, but its kind is neither "ntp" nor "metrics", so no answer may follow.
  ASSERT_EQ(Publish(*broker_, kRequests + "status", "{}", reply), 0);
  ASSERT_EQ(Publish(*broker_, kRequests + "metrics", ""), 0);  // no response topic
  ASSERT_EQ(Publish(*broker_, kRequests + "metrics", "", {{"publish", "response-topic", "answers/good"}}), 0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u);
  // The subscriber stops at one line. A wrong answer to an earlier request would have come first
  // under "answers/x", so this topic shows that there was none.
  EXPECT_EQ(Answer(lines[0])["topic"], "answers/good");

  // The three are the text that is not JSON, the nested brackets and the oversized payload, in
  // that order. The bad address and the missing response topic have records of their own.
  ASSERT_EQ(logs_->Count("mqtt request error"), 3u) << logs_->Dump();
  EXPECT_NE(logs_->With("mqtt request error")[2].Get("err").value_or("").find("too large"), std::string::npos);
  EXPECT_EQ(logs_->Count("request error, invalid ip"), 1u);
  ASSERT_EQ(logs_->Count("mqtt response"), 1u);
  EXPECT_NE(logs_->With("mqtt response")[0].Get("err").value_or("").find("response topic"), std::string::npos);
  // The oversized payload is not written to the log.
  EXPECT_EQ(logs_->Dump().find(std::string(1000, '[')), std::string::npos);
  EXPECT_EQ(logs_->Dump().find(std::string(1000, '1')), std::string::npos);
}

TEST_F(RequestTest, NTPRequestsMeasureTheServerOnce) {
  QUORVEL_REQUIRE_TESTNET();
  StartTask();
  auto sub = Subscriber::Start(*broker_, "answers/#", 3, 20);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  // The member is written "ip" here and "IP" in the other requests; both spellings are accepted.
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

  // The lines are matched to the servers by position, so this relies on answers arriving in the
  // order of the requests.
  json chrony = Payload(lines[0]);
  EXPECT_FALSE(chrony.contains("Error")) << lines[0];
  ASSERT_TRUE(chrony.contains("NTP")) << lines[0];
  EXPECT_EQ(chrony["NTP"]["Stratum"], ::quorvel::testing::kChronyStratum);
  // The offset can have either sign, so its magnitude is bounded.
  EXPECT_LT(std::abs(chrony["NTP"]["ClockOffset"].get<int64_t>()), 10'000'000);
  EXPECT_GT(chrony["NTP"]["RTT"].get<int64_t>(), 0);
  EXPECT_EQ(chrony["NTP"]["KissCode"], "");
  // The traceparent property was sent as well but is not echoed; only TraceID and SpanID come
  // back.
  EXPECT_EQ(Answer(lines[0])["properties"]["user-properties"], nlohmann::ordered_json::parse(R"({"TraceID":"t1","SpanID":"s1"})"));

  json rate = Payload(lines[1]);
  // In NTP a reply with stratum 0 is a kiss-o'-death packet that carries a code instead of time.
  // The answer reports that code as its error and still includes the NTP member.
  EXPECT_EQ(rate["Error"], "RATE") << lines[1];
  EXPECT_EQ(rate["NTP"]["Stratum"], 0);
  EXPECT_EQ(rate["NTP"]["KissCode"], "RATE");

  json silent = Payload(lines[2]);
  // Without a reply there is nothing to report under NTP, so the member is left out. The rfind
  // with position 0 below tests for a prefix.
  EXPECT_FALSE(silent.contains("NTP")) << lines[2];
  EXPECT_EQ(silent["Error"].get<std::string>().rfind("network: ", 0), 0u) << lines[2];
}

// The on-demand check takes one sample on a copy of the configuration; the
// shared configuration (which the monitor's own checks read) keeps its count.
TEST_F(RequestTest, OnDemandCheckUsesAPrivateCopyWithOneSample) {
  std::vector<int32_t> samples;
  std::mutex samples_mu;
  MQTTDeps deps;
  deps.check_host = [&](const Context&, const IPAddress&, const checkconfig::Config& cfg) {
    // The check runs on the client's side while the test body reads `samples`, hence the lock in
    // both places.
    std::lock_guard l(samples_mu);
    samples.push_back(cfg.Samples);
    ntp::CheckResult r;
    // A failing check keeps the answer down to its Error member, so the payload can be compared
    // whole.
    r.error = Error::New("refused by the test");
    return r;
  };
  StartTask(deps);
  auto sub = Subscriber::Start(*broker_, "answers/#", 1, 15);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(Publish(*broker_, kRequests + "ntp", R"({"IP":"198.51.100.10"})",
                    {{"publish", "response-topic", "answers/one"}}),
            0);
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Payload(lines[0]), json::parse(R"({"Error":"refused by the test"})"));
  std::lock_guard l(samples_mu);
  EXPECT_EQ(samples, std::vector<int32_t>{1});
  // ConfigAnswer sets 3 samples by default. The check saw 1, and the shared configuration must
  // still say 3.
  EXPECT_EQ(config_.GetConfig()->Samples, 3);
}

TEST_F(RequestTest, StoppingTheTaskDisconnectsWithoutTheWillWithinTwoSeconds) {
  MQTTDeps deps;
  // One second, so that the 1.5 s sleep below outlasts the delay and a will that was still pending
  // would have been published.
  deps.setup.will_delay_seconds = 1;
  StartTask(deps);
  const auto stop = std::chrono::steady_clock::now();
  cancel_();
  task_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2s);
  // Read without the lock, because join has already ordered the task's write before this line.
  EXPECT_TRUE(result_.ok()) << result_.message();
  EXPECT_EQ(logs_->Count("Failed to disconnect MQTT"), 0u) << logs_->Dump();
  // Mosquitto writes this line for a client that sent DISCONNECT, not for one whose connection
  // just broke. The identifier is the monitor name without its domain suffix.
  ASSERT_TRUE(broker_->WaitForLog("Client mon1.test disconnected.")) << broker_->Log();
  // Past the (shortened) will delay the retained status still says online.
  std::this_thread::sleep_for(1500ms);
  // Subscribes only after the task is gone, so the line it receives is the retained status
  // message.
  auto sub = Subscriber::Start(*broker_, kTopics.Status(kMonitorName), 1, 5);
  ASSERT_TRUE(sub.ok());
  auto lines = (*sub)->Wait();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Payload(lines[0])["Online"], true);
}

TEST(MQClientTest, WithoutAManagerNothingIsSent) {
  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));
  auto [ctx, sink] = run::testing::LoggingContext();
  // No manager is handed to this client, so a valid request is processed up to the point of
  // sending and then logged.
  mqclient client(kTopics, config, log::FromContext(ctx), metrics::Registry());
  Message m;
  m.topic = kRequests + "metrics";
  m.response_topic = "answers/x";
  client.Handler(m);
  EXPECT_EQ(sink->Count("mq==nil"), 1u);
  EXPECT_EQ(sink->Count("mqtt response"), 1u);

  // Without the prefix this is "/requests/only-three", which splits into "", "requests" and
  // "only-three": three parts, and no fourth for the kind.
  m.topic = "/test/monitors/requests/only-three";
  client.Handler(m);
  ASSERT_EQ(sink->Count("mqtt request error"), 1u);
  EXPECT_EQ(sink->With("mqtt request error")[0].Get("err"), "could not parse request topic: \"/requests/only-three\"");
}

TEST(MQClientTest, NoConfigurationNoCheck) {
  // Never given a configuration, while the request below is valid, so the missing configuration is
  // all that stops the check.
  checkconfig::Configger empty;
  auto [ctx, sink] = run::testing::LoggingContext();
  int checks = 0;
  mqclient client(kTopics, empty, log::FromContext(ctx), metrics::Registry(),
                  [&](const Context&, const IPAddress&, const checkconfig::Config&) {
                    ++checks;
                    return ntp::CheckResult();
                  });
  Message m;
  m.topic = kRequests + "ntp";
  m.payload = R"({"IP":"198.51.100.10"})";
  client.Handler(m);
  EXPECT_EQ(sink->Count("no config available"), 1u);
  EXPECT_EQ(checks, 0);
}

// Each request is bounded by 5 s on the client's clock: a check that would
// hang ends with the deadline and its error is the answer's.
TEST(MQClientTest, ARequestEndsAfterFiveSecondsOnTheClock) {
  FakeClock clock;
  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));
  auto [ctx, sink] = run::testing::LoggingContext();
  std::mutex mu;
  // Holds a copy of the check's context, so the test thread can look at its deadline and state
  // while the check is blocked.
  std::optional<Context> check;
  mqclient client(
      kTopics, config, log::FromContext(ctx), metrics::Registry(),
      [&](const Context& c, const IPAddress&, const checkconfig::Config&) {
        {
          std::lock_guard l(mu);
          check = c;
        }
        // Waits with the lock released. The test thread takes `mu` to see whether the check has
        // begun, and would block for good if it were held here.
        c.Wait();
        ntp::CheckResult r;
        r.error = c.Err();
        return r;
      },
      &clock);
  Message m;
  m.topic = kRequests + "ntp";
  m.payload = R"({"IP":"198.51.100.10"})";
  // The fake clock stands still until advanced, so the deadline can be compared exactly with this
  // start.
  const Clock::SteadyTime start = clock.Now();
  // Handler does not return until the check does, so it needs a thread of its own while the test
  // moves the clock.
  std::thread handler([&] { client.Handler(m); });
  // A failed assertion still ends the request (past its deadline) and joins.
  struct JoinOnExit {
    FakeClock& clock;
    std::thread& thread;
    ~JoinOnExit() {
      // Declared after `handler`, this object is destroyed before it, so a thread that is still
      // joinable does not reach its own destructor, which would end the process.
      if (!thread.joinable()) return;
      clock.Advance(1h);
      thread.join();
    }
  } join_on_exit{clock, handler};
  // The clock may move only once the request has its deadline; advanced earlier, it would just
  // shift the start.
  ASSERT_TRUE(::quorvel::testing::Eventually([&] {
    std::lock_guard l(mu);
    return check.has_value();
  }));
  ASSERT_TRUE(check->Deadline());
  EXPECT_EQ(*check->Deadline(), start + kHandlerDeadline);
  // One millisecond short of the limit, at 4999 ms, the context is still open. The next step
  // reaches exactly 5000 ms and ends it, so the deadline itself counts as expired.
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
  // Nothing advances this clock, so the test does not depend on a wait running out; the
  // cancellation is what ends the task.
  deps.setup.clock = &clock;
  // Starts as an error, so the final check passes only if runMQTTClient returned and replaced it.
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
    // The tracer provider is global to the process. The destructor resets it on early returns from
    // failed assertions too, so later tests do not record into this exporter.
    ~Restore() { trace::SetTracerProvider(nullptr); }
  } restore;

  checkconfig::Configger config;
  config.SetConfigFromApi(ConfigAnswer(1, kToken));
  // The capture sits behind TraceHandler so that its records can be searched for the trace ID and
  // baggage taken from the context.
  auto capture = std::make_shared<::quorvel::testing::CaptureHandler>();
  trace::SpanContext seen;
  mqclient client(kTopics, config, log::Logger(std::make_shared<log::TraceHandler>(capture)), metrics::Registry(),
                  [&](const Context& c, const IPAddress&, const checkconfig::Config&) {
                    seen = trace::SpanFromContext(c)->GetContext();
                    log::FromContext(c).InfoContext(c, "checked");
                    return ntp::CheckResult();
                  });
  Message m;
  m.topic = kRequests + "ntp";
  m.payload = R"({"IP":"198.51.100.10"})";
  // The traceparent fields are version, trace ID, parent span ID and flags. The second must become
  // the span's trace ID and the third its parent.
  m.user_properties = {{"traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"},
                       {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"},
                       {"baggage", "tenant=ntp"}};
  client.Handler(m);
  // The processor passes spans on in batches, so the exporter may still be empty before this
  // flush. A false Error means success.
  ASSERT_FALSE(provider->ForceFlush(Context::Background()));

  auto spans = exporter->all();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "mqtt-ntp");
  EXPECT_EQ(spans[0].context.TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  // Used only to format the parent's span ID as hex.
  trace::SpanContext parent;
  parent.span_id = spans[0].parent_span_id;
  EXPECT_EQ(parent.SpanIdHex(), "b7ad6b7169203331");
  EXPECT_EQ(spans[0].context.trace_state, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
  // Equal span IDs show that the check ran inside the exported span, not merely in the same trace.
  EXPECT_EQ(seen.SpanIdHex(), spans[0].context.SpanIdHex());
  auto checked = capture->With("checked");
  ASSERT_EQ(checked.size(), 1u) << capture->Dump();
  EXPECT_EQ(checked[0].Get("tenant"), "ntp") << capture->Dump();
  EXPECT_EQ(checked[0].Get("trace_id"), "0af7651916cd43dd8448eb211c80319c") << capture->Dump();
}

}  // namespace
}  // namespace quorvel::mqtt::testing
