// Exports to the independent Node OTLP receiver over mutual TLS with the
// test PKI: what arrives (names, parents, kinds, resource, gzip, log
// bodies), what "none" sends (nothing), a renewed client certificate after
// a reconnect, and a collector that hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "api/cert_pool.h"
#include "common/logger.h"
#include "common/tracing.h"
#include "common/version.h"
#include "support/testnet.h"
#include "telemetry/init_tracing.h"
#include "telemetry/otlp_config.h"
#include "telemetry/otlp_exporter.h"
#include "telemetry/otlp_receiver.h"
#include "telemetry/propagation.h"
#include "telemetry/scoped_env.h"
#include "telemetry/sdk.h"
#include "telemetry/tracer_provider.h"

namespace quorvel::telemetry {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::OtlpReceiver;
using testing::ScopedEnv;

// Drives the telemetry code against a live receiver process and judges it by the requests that
// process recorded as JSON. The usual path is to start a receiver, set exporter variables through
// ScopedEnv, build a configuration from the fixture's certificates, call SetupSDK, then create
// spans or log records through the global tracer and logger. Ended spans wait in a batch, so a
// test calls the shutdown function before it reads the receiver's requests; reading earlier could
// find nothing. Tests about timing hand in a FakeClock and advance it themselves while the
// shutdown runs on another thread.
class ReceiverTest : public ::testing::Test {
 protected:
  // A skip returns from here at once and the test body does not run, so pki_ is only filled in
  // when the peer is installed.
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_PKI();
    if (!testing::OtlpPeerInstalled()) GTEST_SKIP() << "run npm ci in tests/otlp-peer";
    pki_ = ::quorvel::testing::TestPkiDir();
  }
  // Returns null after a failed start. The check is an EXPECT because gtest's fatal assertions
  // need a function returning void; callers therefore assert the pointer before they use it.
  std::unique_ptr<OtlpReceiver> StartReceiver(std::vector<std::string> args = {},
                                              const std::string& script = "receiver.js") {
    auto r = OtlpReceiver::Start(pki_, std::move(args), script);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  // The name selects a matching pair in the PKI directory, so "client-renewed" loads
  // client-renewed.pem and client-renewed.key.
  std::shared_ptr<api::AuthProvider> Client(const std::string& name = "client") {
    auto p = FileCertificateProvider(pki_ + "/" + name + ".pem", pki_ + "/" + name + ".key");
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? *p : nullptr;
  }
  // Builds a trace configuration for the HTTP receiver. The gRPC tests replace EndpointURL
  // afterwards, because the /v1/traces path belongs to OTLP over HTTP.
  TracerConfig Config(const OtlpReceiver& receiver, std::shared_ptr<api::AuthProvider> client) {
    TracerConfig cfg;
    cfg.ServiceName = "monitor";
    cfg.Environment = "test";
    cfg.EndpointURL = receiver.URL() + "/v1/traces";
    // The callback holds its own shared_ptr, so the provider lives as long as any copy of the
    // configuration and is asked for the certificate when the callback runs, not here.
    cfg.CertificateProvider = [client] { return client->GetClientCertificate(); };
    auto pool = api::CertPool::FromPEM(ReadCA());
    EXPECT_TRUE(pool.ok());
    if (pool.ok()) cfg.RootCAs = *pool;
    return cfg;
  }
  // A file that cannot be opened gives an empty string instead of a failure at this point.
  std::string ReadCA() {
    FILE* f = std::fopen((pki_ + "/ca.pem").c_str(), "r");
    std::string out;
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  // Sends what has ended so far without shutting down. The cast succeeds only while a recording
  // provider is installed, so this has to follow a SetupSDK call. A failed ASSERT leaves just this
  // helper; the calling test goes on.
  static void Flush() {
    auto provider = std::dynamic_pointer_cast<RecordingTracerProvider>(trace::GetTracerProvider());
    ASSERT_TRUE(provider);
    EXPECT_FALSE(provider->ForceFlush(Context::Background()));
  }

  std::string pki_;
};

TEST_F(ReceiverTest, SpansArriveGzippedWithNamesParentsKindsAndTheResource) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  // With log export off, each request the receiver sees belongs to the trace exporter, which is
  // what lets the test expect exactly one.
  env.Set("OTEL_LOGS_EXPORTER", "none");
  env.Set("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");  // still protobuf
  SetupResult setup = SetupSDK(Context::Background(), Config(*receiver, Client()));
  ASSERT_FALSE(setup.err) << setup.err.message();

  auto [run_ctx, run] = trace::Start(Context::Background(), "monitor-run");
  auto [rpc_ctx, rpc] = trace::Start(run_ctx, "monitor.v2.MonitorService/GetServers",
                                     {trace::SpanKind::kClient, {{"rpc.system", "connect_rpc"}}});
  // Logging with the context of the rpc span attaches the record to that span as an event; it is
  // checked below as log_record.
  log::Setup().InfoContext(rpc_ctx, "got servers", {{"count", 2}});
  // The child ends before its parent, and spans are exported in the order they end, so the child
  // is spans[0] and the root spans[1] below.
  rpc->End();
  run->SetError("one server failed");
  run->End();
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto requests = receiver->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["encoding"], "gzip");
  EXPECT_EQ(requests[0]["contentType"], "application/x-protobuf");
  EXPECT_EQ(requests[0]["clientCN"], "mon1.test.mon.quorvel.example");
  // An error entry is ruled out before the spans are picked apart, so a bad payload is reported
  // with its full dump.
  ASSERT_FALSE(requests[0].contains("error")) << requests[0].dump();
  auto spans = testing::Spans(requests);
  ASSERT_EQ(spans.size(), 2u);
  const json& child = spans[0];
  const json& root = spans[1];
  EXPECT_EQ(child["name"], "monitor.v2.MonitorService/GetServers");
  EXPECT_EQ(child["kind"], 3);  // client
  EXPECT_EQ(child["traceId"], root["traceId"]);
  EXPECT_EQ(child["parentSpanId"], root["spanId"]);
  // A root may arrive with no parentSpanId or with an empty one; both mean it has no parent.
  EXPECT_FALSE(root.contains("parentSpanId") && !root["parentSpanId"].get<std::string>().empty());
  EXPECT_EQ(root["kind"], 1);  // internal
  // Status code 2 is Error in the OTLP enumeration; SetError supplies both the code and the
  // message.
  EXPECT_EQ(root["status"]["code"], 2);
  EXPECT_EQ(root["status"]["message"], "one server failed");
  EXPECT_EQ(child["attrs"]["rpc.system"], "connect_rpc");
  EXPECT_EQ(child["events"][0]["name"], "log_record");
  EXPECT_EQ(child["scope"], "quorvel-tracer");
  const json& res = root["resource"];
  EXPECT_EQ(res["service.name"], "monitor");
  EXPECT_EQ(res["service.version"], version::Version());
  EXPECT_EQ(res["environment"], "test");
  EXPECT_TRUE(res.contains("host.name"));
  EXPECT_TRUE(res.contains("process.pid"));
  ASSERT_TRUE(res["process.command_args"].is_array()) << res.dump();
  EXPECT_FALSE(res["process.command_args"].empty());
  EXPECT_FALSE(res.contains("process.command_line"));
}

// The remote parent decides sampling here. With flags 01 the new span records and is exported,
// with 00 it does not, yet both carry the caller's trace state on so that it is not lost
// downstream.
TEST_F(ReceiverTest, ASpanUnderARemoteParentArrivesWithItsTraceState) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_LOGS_EXPORTER", "none");
  SetupResult setup = SetupSDK(Context::Background(), Config(*receiver, Client()));
  ASSERT_FALSE(setup.err) << setup.err.message();
  const std::string trace_id = "0af7651916cd43dd8448eb211c80319c";
  const std::string parent_id = "b7ad6b7169203331";
  for (const char* flags : {"01", "00"}) {  // the unsampled trace records nothing
    Context remote = Extract(Context::Background(), "00-" + trace_id + "-" + parent_id + "-" + flags,
                             "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", "");
    auto [ctx, span] = trace::Start(remote, std::string("mqtt-ntp-") + flags);
    EXPECT_EQ(span->IsRecording(), std::string(flags) == "01");
    EXPECT_EQ(span->GetContext().trace_state, "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
    span->End();
  }
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto spans = testing::Spans(receiver->Requests());
  // Two spans were started but one arrives, the one under flags 01.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "mqtt-ntp-01");
  // The span joins the caller's trace instead of opening its own, and its parent is the remote
  // span id from the header.
  EXPECT_EQ(spans[0]["traceId"], trace_id);
  EXPECT_EQ(spans[0]["parentSpanId"], parent_id);
  EXPECT_EQ(spans[0]["traceState"], "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE");
}

TEST_F(ReceiverTest, TheNoneTraceExporterSendsNothing) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_LOGS_EXPORTER", "none");
  env.Set("OTEL_TRACES_EXPORTER", "none");
  SetupResult setup = SetupSDK(Context::Background(), Config(*receiver, Client()));
  ASSERT_FALSE(setup.err) << setup.err.message();
  auto [ctx, span] = trace::Start(Context::Background(), "monitor-run");
  // "none" turns off sending, not recording: the span is live and has identifiers, unlike a span
  // started without a provider.
  EXPECT_TRUE(span->IsRecording());
  span->End();
  ASSERT_FALSE(setup.shutdown(Context::Background()));
  EXPECT_TRUE(receiver->Requests().empty());
}

TEST_F(ReceiverTest, LogRecordsArriveWithTheLogfmtBodyAndTheSpanOfTheirContext) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  // Traces go nowhere, but the span started below still records, so its ids are available to the
  // log record.
  env.Set("OTEL_TRACES_EXPORTER", "none");
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL());
  env.Set("OTEL_EXPORTER_OTLP_CERTIFICATE", pki_ + "/ca.pem");
  env.Set("OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", pki_ + "/client.pem");
  env.Set("OTEL_EXPORTER_OTLP_CLIENT_KEY", pki_ + "/client.key");
  // Only the service name is set in code; endpoint, CA and client key pair all come from the
  // variables above, which tests the environment path of the log exporter.
  TracerConfig cfg;
  cfg.ServiceName = "monitor";
  SetupResult setup = SetupSDK(Context::Background(), cfg);
  ASSERT_FALSE(setup.err) << setup.err.message();
  log::Logger logger = log::SetupMultiLogger();
  auto [ctx, span] = trace::Start(Context::Background(), "api-ok");
  logger.InfoContext(ctx, "hello", {{"a", 1}});
  span->End();
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto records = testing::LogRecords(receiver->Requests());
  ASSERT_GE(records.size(), 1u);
  const json* hello = nullptr;
  // The record is searched for by its body since others may be exported too. The loop variable has
  // to be a reference: hello points into records and would dangle if it pointed at a per-iteration
  // copy.
  for (const auto& r : records) {
    // The body holds the message and attributes only; the trace and span ids travel in fields of
    // their own and are checked below.
    if (r["body"]["stringValue"] == "msg=hello a=1") hello = &r;
  }
  ASSERT_NE(hello, nullptr) << json(records).dump();
  EXPECT_EQ((*hello)["severityText"], "INFO");
  // Severity number 9 is INFO in the OpenTelemetry log model.
  EXPECT_EQ((*hello)["severityNumber"], 9);
  EXPECT_EQ((*hello)["scope"], "common");
  // The attribute was logged as the integer 1 and arrives as the string "1".
  EXPECT_EQ((*hello)["attrs"]["a"], "1");
  EXPECT_EQ((*hello)["traceId"], span->GetContext().TraceIdHex());
  EXPECT_EQ((*hello)["spanId"], span->GetContext().SpanIdHex());
  EXPECT_EQ((*hello)["resource"]["service.name"], "monitor");
}

// Swaps the certificate between two exports of one running SDK and compares the serial numbers the
// receiver saw. Nothing is set up again in between, so the change can only come through the
// CertificateProvider callback.
TEST_F(ReceiverTest, ARenewedClientCertificateIsPresentedOnTheNextConnection) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_LOGS_EXPORTER", "none");
  auto first = Client("client");
  auto renewed = Client("client-renewed");
  // The flag is atomic because the callback may run on an exporting thread while the test thread
  // changes it, and shared so the callback's copy keeps it alive.
  auto current = std::make_shared<std::atomic<bool>>(false);
  TracerConfig cfg = Config(*receiver, first);
  cfg.CertificateProvider = [first, renewed, current] {
    return (current->load() ? renewed : first)->GetClientCertificate();
  };
  SetupResult setup = SetupSDK(Context::Background(), cfg);
  ASSERT_FALSE(setup.err) << setup.err.message();
  trace::Start(Context::Background(), "before").second->End();
  // Forces the first span out on its own under the first certificate. Without this both spans
  // could leave in one batch and there would be no second request to compare.
  Flush();
  current->store(true);
  trace::Start(Context::Background(), "after").second->End();
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto requests = receiver->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The serials must differ while the common name stays the same: a renewed certificate for the
  // same client.
  EXPECT_NE(requests[0]["clientSerial"], requests[1]["clientSerial"]);
  EXPECT_EQ(requests[1]["clientCN"], "mon1.test.mon.quorvel.example");
}

TEST_F(ReceiverTest, AHangingCollectorCostsTheWorkNothingAndShutdownEndsAtItsBound) {
  auto receiver = StartReceiver({"--hang"});
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_LOGS_EXPORTER", "none");
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL());
  env.Set("OTEL_EXPORTER_OTLP_TIMEOUT", "60000");  // only the shutdown bound ends the export
  FakeClock clock;
  auto shutdown = InitTracing(Context::Background(), depenv::DeploymentEnvironment::kTest, Client(), &clock);
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().message();

  // The first batch goes out and hangs; everything after it queues or is
  // dropped, and starting and ending spans never waits for the collector.
  trace::Start(Context::Background(), "first").second->End();
  // The clock moves on every evaluation of the predicate, not just once, because a single advance
  // could come before the batch worker has begun waiting on its timer and be missed.
  ASSERT_TRUE(receiver->WaitFor([&clock](const std::vector<json>& r) {
    clock.Advance(kSpanBatchTimeout);  // the batch timer, on the fake clock
    return !r.empty();
  }));
  // This loop runs on the test thread while the first export hangs, so if ending a span waited for
  // the collector the test would stall here.
  for (int i = 0; i < 5000; ++i) trace::Start(Context::Background(), "queued").second->End();

  // Shutdown blocks until its bound on the fake clock passes, so it needs its own thread; this one
  // has to stay free to advance the clock.
  auto done = std::async(std::launch::async, [&] { return (*shutdown)(Context::Background()); });
  // Each round waits up to 50 ms of real time and then adds one fake second. At 200 rounds that
  // allows 200 fake seconds in about 10 real ones.
  for (int i = 0; i < 200 && done.wait_for(50ms) != std::future_status::ready; ++i) clock.Advance(1s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  Error err = done.get();
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << err.message();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  // Only the first batch reached the collector; the spans queued behind it were given up at the
  // deadline.
  EXPECT_EQ(receiver->Requests().size(), 1u);
}

// One protocol variable governs both signals, and both go to the same receiver, so the requests
// below are a mixture of traces and logs.
TEST_F(ReceiverTest, HttpJsonSendsBothSignalsAsProtobuf) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_EXPORTER_OTLP_PROTOCOL", "http/json");
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL());
  env.Set("OTEL_EXPORTER_OTLP_CERTIFICATE", pki_ + "/ca.pem");
  env.Set("OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", pki_ + "/client.pem");
  env.Set("OTEL_EXPORTER_OTLP_CLIENT_KEY", pki_ + "/client.key");
  SetupResult setup = SetupSDK(Context::Background(), Config(*receiver, Client()));
  ASSERT_FALSE(setup.err) << setup.err.message();
  auto [ctx, span] = trace::Start(Context::Background(), "api-ok");
  log::SetupMultiLogger().InfoContext(ctx, "both signals");
  span->End();
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto requests = receiver->Requests();
  for (const auto& q : requests) {
    EXPECT_EQ(q["contentType"], "application/x-protobuf");
    EXPECT_FALSE(q.contains("error")) << q.dump();
  }
  auto spans = testing::Spans(requests);
  ASSERT_EQ(spans.size(), 1u) << json(requests).dump();
  EXPECT_EQ(spans[0]["name"], "api-ok");
  bool logged = false;
  // The message contains a space, so logfmt puts it in quotes, unlike msg=hello in the earlier
  // test. The or-assignment lets the record turn up in any position.
  for (const auto& r : testing::LogRecords(requests)) logged |= r["body"]["stringValue"] == "msg=\"both signals\"";
  EXPECT_TRUE(logged) << json(requests).dump();
}

TEST_F(ReceiverTest, TheLogExporterPresentsTheClientCertificateOfTheConfiguration) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_TRACES_EXPORTER", "none");
  // No OTEL_EXPORTER_OTLP_CLIENT_* files: the certificate is the
  // configuration's, as for the trace exporter.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL());
  SetupResult setup = SetupSDK(Context::Background(), Config(*receiver, Client("client-renewed")));
  ASSERT_FALSE(setup.err) << setup.err.message();
  log::SetupMultiLogger().Info("over mutual TLS");
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto requests = receiver->Requests();
  ASSERT_FALSE(requests.empty());
  // The variable holds just the base URL; the exporter appends the path of its signal.
  EXPECT_EQ(requests[0]["path"], "/v1/logs");
  EXPECT_EQ(requests[0]["clientCN"], "mon1.test.mon.quorvel.example");
  EXPECT_FALSE(testing::LogRecords(requests).empty());
}

// A collector that is briefly unavailable loses nothing: the batch it
// refused with 503 and a Retry-After is sent again, whole, after the wait.
TEST_F(ReceiverTest, ABatchRefusedAsTemporarilyUnavailableIsSentAgain) {
  // One way to be refused: the receiver script, its arguments and the protocol that reaches it.
  // The number of arguments matters too, since the checks below recognise the HTTP case by its
  // six; adding or removing one there changes which branch runs.
  struct Case {
    std::string script;
    std::vector<std::string> args;
    const char* protocol;
  };
  const std::vector<Case> cases = {
      {"receiver.js", {"--status", "503", "--fail-first", "2", "--retry-after", "2"}, "http/protobuf"},
      {"grpc_receiver.js", {"--fail", "14", "--fail-first", "1"}, "grpc"},
  };
  for (const auto& c : cases) {
    auto receiver = StartReceiver(c.args, c.script);
    ASSERT_TRUE(receiver);
    ScopedEnv env;
    env.Set("OTEL_LOGS_EXPORTER", "none");
    env.Set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", c.protocol);
    FakeClock clock;
    TracerConfig cfg = Config(*receiver, Client());
    // gRPC takes the bare address, so the /v1/traces path that Config added is dropped.
    if (std::string(c.protocol) == "grpc") cfg.EndpointURL = receiver->URL();
    // The SDK keeps a pointer to this clock, which is why the clock is declared before the setup
    // and lives through the shutdown in each round.
    cfg.clock = &clock;
    SetupResult setup = SetupSDK(Context::Background(), cfg);
    ASSERT_FALSE(setup.err) << setup.err.message();
    std::set<std::string> ended;
    for (int i = 0; i < 7; ++i) {
      auto [ctx, span] = trace::Start(Context::Background(), "span-" + std::to_string(i));
      ended.insert(span->GetContext().SpanIdHex());
      span->End();
    }
    // The retry waits sleep on the fake clock, so shutdown runs on a second thread while this one
    // moves the time forward.
    auto done = std::async(std::launch::async, [&] { return setup.shutdown(Context::Background()); });
    for (int i = 0; i < 200 && done.wait_for(50ms) != std::future_status::ready; ++i) clock.Advance(1s);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(done.get()) << c.script;

    auto requests = receiver->Requests();
    ASSERT_FALSE(requests.empty()) << c.script;
    std::set<std::string> last;
    // Only the last request is unpacked. Comparing its ids with all seven that ended proves the
    // batch was repeated whole rather than in part.
    for (const auto& s : testing::Spans({requests.back()})) last.insert(s["spanId"].get<std::string>());
    EXPECT_EQ(last, ended) << c.script << ": " << json(requests).dump();
    // Refused attempts are recorded as well: two refusals and one success make 3 requests over
    // HTTP, one refusal and one success make 2 over gRPC.
    EXPECT_EQ(requests.size(), c.args.size() == 6 ? 3u : 2u) << c.script;
    // The Retry-After of 2 s is at least as long as the first backoff
    // waits (0.5 to 1.5 s, then 0.75 to 2.25 s); the batch timer sleeps 3 s.
    if (c.args.size() == 6) {
      auto history = clock.SleepHistory();
      // Both retry waits must fall between 2 s and 2.25 s. The lower end is the Retry-After, the
      // upper end leaves room for a longer second backoff, and the batch timer's 3 s stays outside
      // the count.
      EXPECT_EQ(std::count_if(history.begin(), history.end(),
                              [](Clock::Duration d) { return d >= 2s && d <= 2250ms; }),
                2)
          << c.script;
    }
  }
}

TEST_F(ReceiverTest, OverGrpcTheSpansArriveCompressedWithTheClientCertificate) {
  auto receiver = StartReceiver({}, "grpc_receiver.js");
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  env.Set("OTEL_LOGS_EXPORTER", "none");
  env.Set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc");
  TracerConfig cfg = Config(*receiver, Client());
  // Replaces the HTTP traces URL from Config with the plain address the gRPC receiver listens on.
  cfg.EndpointURL = receiver->URL();
  SetupResult setup = SetupSDK(Context::Background(), cfg);
  ASSERT_FALSE(setup.err) << setup.err.message();
  auto [run_ctx, run] = trace::Start(Context::Background(), "monitor-run");
  // The child is started and ended within one statement, before its parent ends, so it comes first
  // in the request.
  trace::Start(run_ctx, "monitor.CheckHost").second->End();
  run->End();
  ASSERT_FALSE(setup.shutdown(Context::Background()));

  auto requests = receiver->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // grpc-js keeps grpc-encoding to itself; that it decoded the message,
  // which is sent with the compressed flag, shows the gzip.
  EXPECT_EQ(requests[0]["clientCN"], "mon1.test.mon.quorvel.example");
  auto spans = testing::Spans(requests);
  ASSERT_EQ(spans.size(), 2u) << json(requests).dump();
  EXPECT_EQ(spans[0]["name"], "monitor.CheckHost");
  EXPECT_EQ(spans[0]["parentSpanId"], spans[1]["spanId"]);
  EXPECT_EQ(spans[1]["resource"]["service.name"], "monitor");
}

// Uses the sender and exporter directly, with no provider or batching, so the error returned by
// Export can be read as it is. The receiver refuses every call because no --fail-first limit is
// given.
TEST_F(ReceiverTest, OverGrpcTheStatusOfTheTrailersIsTheExportResult) {
  auto receiver = StartReceiver({"--fail", "14"}, "grpc_receiver.js");
  ASSERT_TRUE(receiver);
  ScopedEnv env;
  OtlpClientConfig config;
  config.protocol = OtlpProtocol::kGrpc;
  // The gRPC endpoint is given as host and port without a scheme.
  config.endpoint.host = "127.0.0.1:" + std::to_string(receiver->port());
  config.gzip = true;
  config.client_certificate = Client();
  auto pool = api::CertPool::FromPEM(ReadCA());
  ASSERT_TRUE(pool.ok());
  config.roots = *pool;
  auto sender = NewOtlpSender(config);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ExportRetry no_retry;
  // With retries on, an Unavailable status would be tried again; switching them off makes the
  // first answer final and the request count exactly one.
  no_retry.enabled = false;
  auto exporter = NewOtlpSpanExporter(*sender, {{"service.name", "monitor"}}, no_retry);
  SpanData span;
  span.name = "refused";
  // An all-zero trace or span id is invalid in OpenTelemetry, so one non-zero byte in each is
  // enough for a usable context.
  span.context.trace_id[0] = 1;
  span.context.span_id[0] = 1;
  Error err = exporter->Export(Context::Background(), {span});
  // Code 14 is rendered as its gRPC name, Unavailable, followed by the message the receiver sent
  // with it.
  EXPECT_EQ(err.message(), "rpc error: code = Unavailable desc = refused by test");
  EXPECT_EQ(receiver->Requests().size(), 1u);
}

}  // namespace
}  // namespace quorvel::telemetry
