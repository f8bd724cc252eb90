// `quorvel-agent monitor --once` exporting its spans to the independent Node
// OTLP receiver (tests/otlp-peer) over mutual TLS with the monitor's own
// client certificate: names, parents, kinds and resource of what arrives,
// trace and span IDs of the stderr lines, OTEL_TRACES_EXPORTER=none, an
// invalid protocol, and a collector that is down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <optional>
#include <string>

#include "support/agent_child.h"
#include "support/agent_workspace.h"
#include "support/fake_service.h"
#include "support/subprocess.h"
#include "support/testnet.h"
#include "telemetry/otlp_receiver.h"

namespace {

using ::quorvel::testing::HasLineWith;

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;
using ::quorvel::telemetry::testing::OtlpReceiver;
namespace fs = std::filesystem;

constexpr char kApiKey[] = "e2e0123456789abcdef0123456789abc";

// Each test makes one RunOnce call and then judges the run by its exit code, its standard error,
// and what the receiver or the fake service recorded. The receiver is started per test rather than
// in SetUp, because some tests need it to hang or refuse and others need none.
class TelemetryE2E : public quorvel::testing::AgentTest {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TESTNET();
    if (!quorvel::telemetry::testing::OtlpPeerInstalled()) GTEST_SKIP() << "run npm ci in tests/otlp-peer";
    SetUpAgent({.name = "e2e-telemetry", .api_key = kApiKey});
    // A skip or fatal failure inside SetUpAgent returns only from that function, so it has to be
    // looked for here before fake_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // One server of each address family. The tests count on exactly these two: two CheckHost spans
    // under a monitor-run, and two SubmitResults calls on the fake service.
    ASSERT_TRUE(fake_->Monitor({{"servers", json::array({{{"ip", "198.51.100.10"}}, {{"ip", "2001:db8:1::10"}}})}}));
  }

  // Runs the agent to its end with a known telemetry environment. `env` holds the test's own
  // changes; an entry without a value removes the variable.
  SubprocessResult RunOnce(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    SubprocessOptions o = AgentOptions({"--debug", "monitor", "--once"});
    // OTEL variables of the shell or CI job running the tests would otherwise reach the agent and
    // change what it exports. Logs are switched off by default, so the requests a receiver sees
    // are traces.
    o.env_changes = quorvel::testing::WithEnv(std::move(o.env_changes),
                                              {
                                                  {"OTEL_TRACES_EXPORTER", std::nullopt},
                                                  {"OTEL_LOGS_EXPORTER", "none"},
                                                  {"OTEL_EXPORTER_OTLP_PROTOCOL", std::nullopt},
                                                  {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", std::nullopt},
                                                  {"OTEL_SERVICE_NAME", std::nullopt},
                                                  {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt},
                                              });
    // The test's entries go in after the defaults above, so for a name in both lists the test's
    // entry comes last. HttpJsonWithBothSignalsOnStillExports needs this to take back the "none"
    // for logs.
    for (auto& e : env) o.env_changes.push_back(std::move(e));
    return quorvel::testing::RunAgentChild(o, 90s);
  }
  // Returns null after recording the failure. ASSERT cannot be used in a function that returns a
  // value, so each caller has to stop its test with ASSERT_TRUE(receiver) before using the
  // pointer.
  std::unique_ptr<OtlpReceiver> StartReceiver(std::vector<std::string> args = {}) {
    auto r = OtlpReceiver::Start(quorvel::testing::TestPkiDir(), std::move(args));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
};

TEST_F(TelemetryE2E, OnceExportsItsSpansAndTheLogLinesCarryTheirIds) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL()}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;

  // Read only after the agent has exited, so spans flushed during its shutdown are included.
  auto requests = receiver->Requests();
  ASSERT_FALSE(requests.empty()) << r.err;
  for (const auto& q : requests) {
    EXPECT_EQ(q["path"], "/v1/traces");
    EXPECT_EQ(q["encoding"], "gzip");
    EXPECT_EQ(q["clientCN"], "mon1.test.mon.quorvel.example");
    EXPECT_FALSE(q.contains("error")) << q.dump();
  }
  auto spans = quorvel::telemetry::testing::Spans(requests);
  // All spans are indexed before any parent is looked up: a child ends before the span around it
  // and can therefore arrive first.
  std::map<std::string, json> by_id;
  for (const auto& s : spans) by_id[s["spanId"].get<std::string>()] = s;

  int runs = 0, checks = 0, get_servers = 0, submits = 0;
  for (const auto& s : spans) {
    const std::string name = s["name"];
    EXPECT_EQ(s["resource"]["service.name"], "monitor");
    EXPECT_EQ(s["resource"]["environment"], "test");
    EXPECT_TRUE(s["resource"].contains("service.version"));
    auto parent = [&]() -> json {
      auto it = by_id.find(s.value("parentSpanId", ""));
      return it == by_id.end() ? json() : it->second;
    };
    if (name == "monitor-run") {
      ++runs;
      // In OTLP, kind 1 is an internal span and kind 3 a client span, so the run itself is
      // internal and the RPCs below are client calls.
      EXPECT_EQ(s["kind"], 1);
    } else if (name == "monitor.CheckHost") {
      // A batch's servers, and the local clock check's reference servers.
      const std::string parent_name = parent().value("name", "");
      EXPECT_TRUE(parent_name == "monitor-run" || parent_name == "localcheck-update") << s.dump();
      EXPECT_EQ(parent().value("traceId", ""), s["traceId"]);
      // Only checks directly under a run are counted. Those of the local clock check depend on its
      // reference servers and would make the expected number uncertain.
      if (parent_name == "monitor-run") ++checks;
    } else if (name.find("MonitorService/GetServers") != std::string::npos) {
      ++get_servers;
      EXPECT_EQ(s["kind"], 3);
      EXPECT_EQ(parent().value("name", ""), "monitor-run");
    } else if (name.find("MonitorService/SubmitResults") != std::string::npos) {
      ++submits;
      EXPECT_EQ(s["kind"], 3);
    }
  }
  EXPECT_EQ(runs, 2) << r.err;
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(get_servers, 2);
  EXPECT_EQ(submits, 2);

  // Every trace_id/span_id pair on standard error names an exported span.
  int correlated = 0;
  // The offsets follow the layout of a log line: "trace_id=" takes 9 characters and the ID 32, so
  // " span_id=" starts at 41; it takes 9 more, so the 16 characters of the span ID start at 50.
  for (size_t at = r.err.find("trace_id="); at != std::string::npos; at = r.err.find("trace_id=", at + 1)) {
    const std::string trace_id = r.err.substr(at + 9, 32);
    ASSERT_EQ(r.err.compare(at + 41, 9, " span_id="), 0) << r.err.substr(at, 80);
    const std::string span_id = r.err.substr(at + 50, 16);
    auto span = by_id.find(span_id);
    // Must be fatal, as the next line dereferences the iterator.
    ASSERT_NE(span, by_id.end()) << r.err.substr(at, 80);
    EXPECT_EQ(span->second["traceId"], trace_id);
    ++correlated;
  }
  // Without this the loop would also pass on output that holds no IDs.
  EXPECT_GT(correlated, 0) << r.err;
}

TEST_F(TelemetryE2E, TheNoneTraceExporterSendsNothing) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  // The endpoint is valid and a receiver listens on it, so the silence can only come from the
  // exporter setting.
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL()}, {"OTEL_TRACES_EXPORTER", "none"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("trace_id="), std::string::npos) << "spans are still recorded";
  EXPECT_TRUE(receiver->Requests().empty());
}

TEST_F(TelemetryE2E, AnInvalidProtocolIsATracingErrorAndTheRunGoesOn) {
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://127.0.0.1:9"},
                                {"OTEL_EXPORTER_OTLP_PROTOCOL", "smtp"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_TRUE(HasLineWith(r.err, {"level=ERROR msg=\"tracing error\"",
                              "err=\"invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']\""}))
      << r.err;
  // Both result batches reached the service, which shows that the monitoring work went on without
  // tracing.
  EXPECT_EQ(fake_->Calls("SubmitResults").size(), 2u);
}

TEST_F(TelemetryE2E, ACollectorThatIsDownCostsTheRunNothing) {
  // Nothing listens on port 9 of loopback: every export is refused.
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://127.0.0.1:9"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_EQ(fake_->Calls("SubmitResults").size(), 2u);
  // The failed export is logged, yet shutting down tracing must still end without an error of its
  // own.
  EXPECT_NE(r.err.find("otel export failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Failed to shutdown tracing"), std::string::npos) << r.err;
}

TEST_F(TelemetryE2E, ACollectorThatHangsIsCutOffByTheShutdownBound) {
  // The receiver takes the request and never answers. The export timeout of 600000 ms is ten
  // minutes, well past the 90 s given to RunOnce, so it cannot be what ends the wait.
  auto receiver = StartReceiver({"--hang"});
  ASSERT_TRUE(receiver);
  // Only the 5 s bound of the shutdown can end the hanging export.
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL()},
                                {"OTEL_EXPORTER_OTLP_TIMEOUT", "600000"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_EQ(fake_->Calls("SubmitResults").size(), 2u);
  // The request did arrive, so the time was lost waiting for the answer and not on connecting.
  EXPECT_FALSE(receiver->Requests().empty());
  EXPECT_TRUE(
      HasLineWith(r.err, {"level=WARN", "msg=\"Failed to shutdown tracing\"", "err=\"context deadline exceeded\""}))
      << r.err;
}

// With both signals on, "http/json" is protobuf over HTTP for each: the
// set-up succeeds and the spans arrive.
TEST_F(TelemetryE2E, HttpJsonWithBothSignalsOnStillExports) {
  auto receiver = StartReceiver();
  ASSERT_TRUE(receiver);
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL()},
                                {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
                                {"OTEL_LOGS_EXPORTER", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_EQ(r.err.find("tracing error"), std::string::npos) << r.err;
  int runs = 0;
  // The comparison adds 1 for each matching span and 0 for the others.
  for (const auto& s : quorvel::telemetry::testing::Spans(receiver->Requests())) runs += s["name"] == "monitor-run";
  EXPECT_EQ(runs, 2) << r.err;
}

// A collector that refuses the first export with 503 and a Retry-After
// gets it again: every span of the refused request arrives later.
TEST_F(TelemetryE2E, ABatchRefusedWith503IsSentAgainAndNothingIsLost) {
  auto receiver = StartReceiver({"--status", "503", "--fail-first", "1", "--retry-after", "1"});
  ASSERT_TRUE(receiver);
  SubprocessResult r = RunOnce({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver->URL()}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  auto requests = receiver->Requests();
  // At least the refused request and one repetition; the indexing below relies on it.
  ASSERT_GE(requests.size(), 2u) << r.err;
  std::set<std::string> refused, later;
  // Span IDs are compared instead of whole requests, so the spans may come back grouped
  // differently. The first request is the refused one because of --fail-first 1.
  for (const auto& s : quorvel::telemetry::testing::Spans({requests[0]})) refused.insert(s["spanId"]);
  for (size_t i = 1; i < requests.size(); ++i) {
    for (const auto& s : quorvel::telemetry::testing::Spans({requests[i]})) later.insert(s["spanId"]);
  }
  // An empty set would let the loop below pass without checking anything.
  ASSERT_FALSE(refused.empty());
  for (const auto& id : refused) EXPECT_TRUE(later.count(id)) << id;
  EXPECT_EQ(r.err.find("otel export failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Failed to shutdown tracing"), std::string::npos) << r.err;
}

}  // namespace
