// `quorvel-agent api ok` as a process against the Node fake service (HTTP
// API and RPC API over TLS), Debian's mosquitto broker with mosquitto_sub as
// the independent reader of the test message, and the Node OTLP receiver:
// the healthy monitor, a missing or refused key, an HTTP API that fails,
// certificates issued on request, certificate lifetimes, a monitor that is
// not live, RPC errors and a broker that refuses the monitor.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/broker.h"
#include "support/agent_child.h"
#include "support/agent_workspace.h"
#include "support/fake_service.h"
#include "support/minted_certificate.h"
#include "support/subprocess.h"
#include "support/testnet.h"
#include "telemetry/otlp_receiver.h"

namespace {

using ::quorvel::testing::MintClientCertificate;

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;
namespace fs = std::filesystem;

constexpr char kApiKey[] = "e2e0123456789abcdef0123456789abc";
// Ties several parts together: the broker's user name, the user in the ACL, the common name
// expected in the client certificate and a segment of kApiTestTopic. Changing it means changing
// the topic below and the test certificate as well.
constexpr char kMonitor[] = "mon1.test.mon.quorvel.example";
// Handed to the agent as its MQTT token by UseBroker and to the broker as its password by
// StartBroker; the connection succeeds only when both are the same.
constexpr char kToken[] = "api-ok-jwt-0123456789";
constexpr char kApiTestTopic[] = "/test/monitors/status/mon1.test.mon.quorvel.example/api-test";

// Splits at '\n' without adding an empty element for a final newline: "a\n\nb\n" gives "a", "",
// "b". Text after the last newline still counts as a line, and empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The index of the first line at or after `from` that holds every part, or -1.
int FindLine(const std::vector<std::string>& lines, std::initializer_list<std::string> parts, int from = 0) {
  // A `from` beyond the last line simply yields -1, so callers may pass the index after a match
  // without a bounds check. It must not be negative.
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    bool all = true;
    // The parts may stand in any order but must share one line, so a level and a message from two
    // different records never count as a match.
    for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return i;
  }
  return -1;
}

// Tells only that such a line exists somewhere; tests that care about order use FindLine with a
// start index instead.
bool Has(const std::string& log, std::initializer_list<std::string> parts) {
  return FindLine(Lines(log), parts) >= 0;
}

// The message part of a record, as the stderr logger writes it.
std::string Msg(const std::string& message) { return "msg=\"" + message + "\""; }

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, with no error of its own.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of `key=` in a logfmt line (up to the next space), or "".
std::string ValueOf(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one, and means that a key at
  // the very start of the line is not found. With " expires=" at index 10, the value starts at 10
  // + 7 + 2 = 19.
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  // For the last field find gives npos; the count is then far too large and substr stops at the
  // end of the line. A quoted value is cut at its first space.
  return line.substr(start, line.find(' ', start) - start);
}

// "YYYY-MM-DDThh:mm:ss" followed by "Z" or "+hh:mm" / "-hh:mm".
bool IsRfc3339Seconds(const std::string& text) {
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  // The shape has 19 characters, so only 20 (with "Z") or 25 (with an offset such as "+01:00") can
  // be right. Checking the length first also keeps the index in matches() within the text.
  if (text.size() != shape.size() + 1 && text.size() != shape.size() + 6) return false;
  auto matches = [&](std::string_view part, size_t from) {
    for (size_t i = 0; i < part.size(); ++i) {
      const char c = text[from + i];
      // A 'd' in the pattern stands for one digit and anything else for itself. Only the form is
      // checked, so a month of 99 would pass. The cast is needed because isdigit is undefined for
      // negative char values.
      if (part[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != part[i]) return false;
    }
    return true;
  };
  if (!matches(shape, 0)) return false;
  if (text.size() == shape.size() + 1) return text.back() == 'Z';
  return (text[shape.size()] == '+' || text[shape.size()] == '-') && matches("dd:dd", shape.size() + 1);
}

// Each test prepares what the agent will find, namely the files in its state directory and the
// answers of the fake service, then runs the command once or more through RunApiOk. The verdict
// comes from the exit status, the log lines on standard error and the calls the fake service
// recorded, so a step that should not happen is checked from both sides.
class ApiOkE2E : public ::quorvel::testing::AgentTest {
 protected:
  void SetUp() override {
    // The fake service on its default address, 127.0.0.1.
    SetUpAgent({.name = "e2e-apiok", .api_key = kApiKey, .listen = ""});
    pki_ = ::quorvel::testing::TestPkiDir();
  }

  // The directory of the "test" environment, below the state root. state.json, cert.pem and
  // key.pem are all looked up here.
  std::string state_dir() const { return dir_ + "/state/test"; }

  // state.json with `key` and, when given, the monitor data as a previous
  // run stored it.
  void WriteState(const std::string& key, const json& data = nullptr) {
    ::quorvel::testing::WriteStoredKey(StateDir(), key, data);
  }
  void WriteCertificate(const std::string& cert, const std::string& key) {
    // Opening for output truncates, so a second call replaces the earlier pair. The directory must
    // exist already, since the streams do not create it.
    std::ofstream(state_dir() + "/cert.pem") << cert;
    std::ofstream(state_dir() + "/key.pem") << key;
    // Replaces the mode with 0600, leaving the private key to its owner. It comes after the write
    // because permissions() throws when the file does not exist.
    fs::permissions(state_dir() + "/key.pem", fs::perms::owner_read | fs::perms::owner_write);
  }
  void WriteTestCertificate() { WriteCertificate(ReadFile(pki_ + "/client.pem"), ReadFile(pki_ + "/client.key")); }

  // The fake service's monitor names `broker` as its MQTT broker.
  void UseBroker(const ::quorvel::mqtt::testing::Broker& broker) {
    json patch;
    // The token is the same for every broker. A test that wants the login refused starts its
    // broker with a different password instead of changing this patch.
    patch["mqtt"] = {{"host", "127.0.0.1"}, {"port", broker.port()}, {"jwt", kToken}, {"prefix", "/test"}};
    ASSERT_TRUE(fake_->Monitor(patch));
  }

  // Entries of `env` set a variable, or remove it when the value is nullopt. The run uses --debug,
  // so checks that something is absent from the log cover debug records too.
  SubprocessResult RunApiOk(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    SubprocessOptions o = AgentOptions({"--debug", "api", "ok"});
    o.env_changes = ::quorvel::testing::WithEnv(std::move(o.env_changes),
                                                {
                                                    {"INVOCATION_ID", std::nullopt},
                                                    // Telemetry stays on loopback and, unless a test points it at its
                                                    // own receiver, exports nothing.
                                                    {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://127.0.0.1:9"},
                                                    {"OTEL_TRACES_EXPORTER", "none"},
                                                    {"OTEL_LOGS_EXPORTER", "none"},
                                                    {"OTEL_EXPORTER_OTLP_PROTOCOL", std::nullopt},
                                                    {"OTEL_SERVICE_NAME", std::nullopt},
                                                    {"OTEL_RESOURCE_ATTRIBUTES", std::nullopt},
                                                });
    // The caller's entries go last so that they override the defaults above. The healthy test
    // depends on this: it removes OTEL_LOGS_EXPORTER, set to "none" here, to get its log records
    // exported.
    for (auto& e : env) o.env_changes.push_back(std::move(e));
    return ::quorvel::testing::RunAgentChild(o, 60s);
  }

  std::unique_ptr<::quorvel::mqtt::testing::Broker> StartBroker(
      const std::string& password, ::quorvel::mqtt::testing::BrokerOptions options = {}) {
    // Returns nullptr quietly without mosquitto, whereas a broker that fails to start also records
    // a test failure. Callers run REQUIRE_MOSQUITTO first and then assert on the pointer, so that
    // a missing program is a skip and a failed start ends the test.
    if (::access("/usr/sbin/mosquitto", X_OK) != 0) return nullptr;
    auto b = ::quorvel::mqtt::testing::Broker::Start(kMonitor, password, options);
    // EXPECT rather than ASSERT, because the fatal form can only be used in a function returning
    // void.
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }

  // Holds ca.pem, client.pem and client.key; further client certificates are minted from the same
  // directory.
  std::string pki_;
};

// A macro and not a function, since GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the test body running.
#define REQUIRE_MOSQUITTO() \
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "mosquitto not installed"

TEST_F(ApiOkE2E, AHealthyMonitorPassesEveryCheckAndTheTestMessageArrives) {
  REQUIRE_MOSQUITTO();
  if (!::quorvel::telemetry::testing::OtlpPeerInstalled()) GTEST_SKIP() << "run npm ci in tests/otlp-peer";
  auto broker = StartBroker(kToken);
  ASSERT_TRUE(broker);
  UseBroker(*broker);
  WriteTestCertificate();
  // Has to be listening before the agent runs. The message is not retained, so a client that
  // subscribed afterwards would never get it.
  auto subscriber = ::quorvel::mqtt::testing::Subscriber::Start(*broker, kApiTestTopic, 1, 30);
  ASSERT_TRUE(subscriber.ok()) << subscriber.error().message() << "\n" << broker->Log();
  auto receiver = ::quorvel::telemetry::testing::OtlpReceiver::Start(pki_);
  ASSERT_TRUE(receiver.ok()) << receiver.error().message();

  const auto before = std::chrono::system_clock::now();
  // Points the exporter at the local receiver, with the test CA to verify it and a client
  // certificate to present. Only the log exporter is switched back on; traces stay at "none".
  SubprocessResult r = RunApiOk({{"OTEL_EXPORTER_OTLP_ENDPOINT", (*receiver)->URL()},
                                 {"OTEL_LOGS_EXPORTER", std::nullopt},
                                 {"OTEL_EXPORTER_OTLP_CERTIFICATE", pki_ + "/ca.pem"},
                                 {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", pki_ + "/client.pem"},
                                 {"OTEL_EXPORTER_OTLP_CLIENT_KEY", pki_ + "/client.key"}});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_EQ(r.out, "");

  // Every step in order, each marked as passed.
  const auto lines = Lines(r.err);
  // Index from which the next step is searched. Moving it past each match enforces the order while
  // other lines, such as debug records, may stand in between.
  int at = 0;
  for (std::initializer_list<std::string> step : {
           // The first entry names its type so that the element type of the outer list can be
           // deduced; the bare braces after it have no type of their own.
           std::initializer_list<std::string>{"level=INFO", Msg("Running API diagnostics"), "env=test"},
           {"level=INFO", Msg("✓ API key found")},
           {"level=INFO", Msg("Testing HTTP API endpoint...")},
           {"level=INFO", Msg("✓ HTTP API test successful")},
           {"level=INFO", Msg("✓ Certificate found"), "expires=", "remaining="},
           {"level=INFO", Msg("Monitor status:")},
           {"level=INFO", Msg("  IPv4"), "ip=198.51.100.1", "status=active"},
           {"level=INFO", Msg("  IPv6"), "ip=2001:db8:1::1", "status=active"},
           {"level=INFO", Msg("Testing gRPC API endpoint...")},
           {"level=INFO", Msg("  Config received"), "samples=3"},
           {"level=INFO", Msg("  MQTT configured"), "hosts=9"},
           {"level=INFO", Msg("  ✓ MQTT connection successful")},
           {"level=INFO", Msg("  ✓ MQTT test message published")},
           {"level=INFO", Msg("✓ gRPC API test successful")},
           {"level=INFO", Msg("API diagnostics complete"), "env=test"},
       }) {
    const int found = FindLine(lines, step, at);
    // The failure text prints the first two parts, so every step in the list needs at least two.
    ASSERT_GE(found, 0) << *step.begin() << " " << *(step.begin() + 1) << " after line " << at << ":\n" << r.err;
    at = found + 1;
  }
  EXPECT_FALSE(Has(r.err, {"✗"})) << r.err;
  EXPECT_FALSE(Has(r.err, {"level=WARN"})) << r.err;
  EXPECT_FALSE(Has(r.err, {Msg("Attempting to request certificates...")}));
  EXPECT_EQ(r.err.find(kApiKey), std::string::npos) << "the key reached a log line";
  EXPECT_EQ(r.err.find(kToken), std::string::npos) << "the token reached a log line";

  // The message as an independent client sees it.
  auto messages = (*subscriber)->Wait(20s);
  // Fatal, because messages[0] is read next. A second copy of the message would fail here as well.
  ASSERT_EQ(messages.size(), 1u);
  json message = json::parse(messages[0]);
  EXPECT_EQ(message["topic"], kApiTestTopic);
  // Sent with QoS 1, not retained (mosquitto_sub itself subscribes with 0).
  EXPECT_TRUE(broker->WaitForLog(std::string("q1, r0, m1, '") + kApiTestTopic, 1, 1s)) << broker->Log();
  const std::string payload = message["payload"];
  // rfind with position 0 tests for a prefix without searching further. The prefix is 11
  // characters long, which is where substr(11) below picks up the time.
  ASSERT_EQ(payload.rfind("API test - ", 0), 0u) << payload;
  const std::string stamp = payload.substr(11);
  // RFC 3339 with seconds and a zone, no fraction: 2026-12-18T22:05:47Z or +01:00.
  EXPECT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
  std::tm tm{};
  // The format ends at the seconds, so the zone is left unread and timegm takes the local clock
  // time for UTC. A stamp ending in +01:00 is therefore off by 3600 seconds, which is why the next
  // check allows a whole day, enough for any zone offset.
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << stamp;
  EXPECT_LE(std::abs(timegm(&tm) - std::chrono::system_clock::to_time_t(before)), 24 * 3600) << stamp;

  // One GetConfig with an empty request, presenting the monitor's certificate.
  auto calls = fake_->Calls("GetConfig");
  // Exactly one call: the diagnostics neither repeat the RPC nor retry after a success.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["clientCert"]["cn"], kMonitor);
  EXPECT_TRUE(calls[0]["request"].empty()) << calls[0]["request"].dump();
  EXPECT_EQ(calls[0]["headers"]["authorization"], std::string("Bearer ") + kApiKey);
  // The certificate was loaded and valid: the fetch did not ask for one.
  auto config_calls = fake_->Calls("config");
  ASSERT_EQ(config_calls.size(), 1u);
  EXPECT_FALSE(config_calls[0]["query"].contains("request_certificate")) << config_calls[0].dump();

  // The closing record, written once the exporters are up, reaches the
  // log receiver.
  ASSERT_TRUE((*receiver)->WaitFor([](const std::vector<json>& requests) {
    // Looks through all log records in the requests handed over, because the closing record may
    // come in a later batch than the first.
    for (const auto& rec : ::quorvel::telemetry::testing::LogRecords(requests)) {
      if (rec["body"]["stringValue"].get<std::string>().find("API diagnostics complete") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << json((*receiver)->Requests()).dump();
}

TEST_F(ApiOkE2E, WithoutAKeyItFailsAtOnce) {
  WriteState("");
  SubprocessResult r = RunApiOk();
  EXPECT_EQ(r.exit_code, 1) << r.Describe() << "\n" << r.err;
  EXPECT_TRUE(Has(r.err, {"level=WARN", Msg("No API key found - run 'quorvel-agent setup' to configure")})) << r.err;
  EXPECT_EQ(Lines(r.err).back(), "quorvel-agent: error: no API key configured") << r.err;
  EXPECT_FALSE(Has(r.err, {Msg("Testing HTTP API endpoint...")}));
  // The missing key is noticed before any request leaves the agent.
  EXPECT_TRUE(fake_->Calls("config").empty());
}

TEST_F(ApiOkE2E, ARefusedKeyFailsAndStaysStored) {
  WriteState("not-the-key");
  SubprocessResult r = RunApiOk();
  EXPECT_EQ(r.exit_code, 1) << r.Describe() << "\n" << r.err;
  // A refused key ends the command with status 1, unlike the 503 in the next test, after which the
  // diagnostics go on and exit with 0.
  EXPECT_TRUE(Has(r.err, {"level=ERROR", Msg("✗ HTTP API test failed"), "err=\"api key unauthorized\""})) << r.err;
  EXPECT_TRUE(Has(r.err, {"level=ERROR",
                          Msg("API key is invalid or unauthorized - run 'quorvel-agent setup' to reconfigure")}));
  EXPECT_EQ(Lines(r.err).back(), "quorvel-agent: error: api key unauthorized") << r.err;
  EXPECT_FALSE(Has(r.err, {Msg("No certificates found")}));
  // Asked exactly once: the command's own HTTP test.
  EXPECT_EQ(fake_->Calls("config").size(), 1u);
  // Being refused must not erase the key: the file still holds what WriteState put there.
  EXPECT_NE(ReadFile(state_dir() + "/state.json").find("not-the-key"), std::string::npos);
}

TEST_F(ApiOkE2E, AFailingHTTPAPIIsReportedAndNoCertificateIsRequested) {
  // What a previous run stored: live over IPv4, no certificate yet.
  WriteState(kApiKey, {{"Name", "mon1"},
                       {"TLSName", kMonitor},
                       {"IPv4", {{"Status", "active"}, {"IP", "198.51.100.1"}}},
                       {"IPv6", {{"Status", ""}, {"IP", nullptr}}}});
  ASSERT_TRUE(fake_->Script(json::parse(
      R"({"config": {"default": {"httpStatus": 503, "body": "down", "headers": {"Traceid": "t-503"}}}})")));
  SubprocessResult r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  // The error carries both the status code and the Traceid header of the scripted answer, so 503
  // with "t-503" becomes "503 (trace t-503)".
  EXPECT_TRUE(Has(r.err, {"level=ERROR", Msg("✗ HTTP API test failed"),
                          "err=\"unexpected response code: 503 (trace t-503)\""}))
      << r.err;
  EXPECT_TRUE(Has(r.err, {"level=WARN", Msg("No certificates found")}));
  EXPECT_TRUE(Has(r.err, {"level=INFO", Msg("Certificates are issued after monitor is activated in the web interface")}));
  EXPECT_FALSE(Has(r.err, {Msg("Attempting to request certificates...")})) << r.err;
  // A certificate request would be a second call to the same endpoint, so a count of one confirms
  // what the missing log line says.
  EXPECT_EQ(fake_->Calls("config").size(), 1u);
  // The stored data still tells the status; without a certificate there is
  // no RPC test.
  EXPECT_TRUE(Has(r.err, {Msg("  IPv4"), "ip=198.51.100.1", "status=active"}));
  // The stored IPv6 entry has no address, which is reported as not configured instead of as an
  // empty status line.
  EXPECT_TRUE(Has(r.err, {Msg("  IPv6: not configured")}));
  EXPECT_FALSE(Has(r.err, {Msg("Testing gRPC API endpoint...")}));
  EXPECT_TRUE(Has(r.err, {Msg("API diagnostics complete")}));
}

TEST_F(ApiOkE2E, ACertificateIsRequestedWhenNoneIsPresent) {
  // Not issued yet: the request succeeds but brings none.
  ASSERT_TRUE(fake_->Monitor({{"certificate", "none"}}));
  SubprocessResult r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_TRUE(Has(r.err, {"level=WARN", Msg("No certificates found")})) << r.err;
  EXPECT_TRUE(Has(r.err, {"level=INFO", Msg("Attempting to request certificates...")}));
  EXPECT_FALSE(Has(r.err, {Msg("✓ Certificates loaded successfully")}));
  EXPECT_FALSE(Has(r.err, {Msg("✓ Certificate found")}));
  EXPECT_FALSE(Has(r.err, {Msg("Testing gRPC API endpoint...")}));
  EXPECT_TRUE(Has(r.err, {Msg("API diagnostics complete")}));
  auto calls = fake_->Calls("config");
  // The first call is the HTTP test itself, the second the certificate request, told apart by its
  // query parameter. The size check is fatal because calls[1] is read next.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["query"]["request_certificate"], "true");
  EXPECT_FALSE(fs::exists(state_dir() + "/cert.pem"));

  // Issued now: loaded at once, and the RPC test runs with it.
  ASSERT_TRUE(fake_->Reset());
  ASSERT_TRUE(fake_->Monitor({{"apiKey", kApiKey}, {"certificate", "client"}}));
  r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  const auto lines = Lines(r.err);
  const int attempt = FindLine(lines, {Msg("Attempting to request certificates...")});
  ASSERT_GE(attempt, 0) << r.err;
  const int loaded = FindLine(lines, {"level=INFO", Msg("✓ Certificates loaded successfully")}, attempt);
  ASSERT_GE(loaded, 0) << r.err;
  // Each search starts at the previous match, which fixes the order: request, load, then the
  // report with the remaining lifetime.
  EXPECT_GE(FindLine(lines, {Msg("✓ Certificate found"), "remaining="}, loaded), 0) << r.err;
  EXPECT_TRUE(Has(r.err, {Msg("✓ gRPC API test successful")})) << r.err;
  auto rpc = fake_->Calls("GetConfig");
  ASSERT_EQ(rpc.size(), 1u);
  EXPECT_EQ(rpc[0]["clientCert"]["cn"], kMonitor);
  // The issued certificate is also written to disk, where the first run had left nothing.
  EXPECT_TRUE(fs::exists(state_dir() + "/cert.pem"));
}

TEST_F(ApiOkE2E, ACertificateWithLessThanADayLeftIsFlagged) {
  // The fake service issues no certificate, so the one under test can only be the one minted
  // below.
  ASSERT_TRUE(fake_->Monitor({{"certificate", "none"}}));
  struct Case {
    std::chrono::minutes left;
    std::string remaining;
    bool soon;
  } cases[] = {{23h + 10min, "remaining=23h0m0s", true}, {25h + 10min, "remaining=25h0m0s", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining);
    const auto now = std::chrono::system_clock::now();
    std::string cert, key;
    // Valid from an hour ago, so the certificate is already in force when the agent reads it, and
    // only the end of its lifetime differs between the cases.
    ASSERT_TRUE(MintClientCertificate(pki_, now - 1h, now + c.left, &cert, &key));
    WriteCertificate(cert, key);
    SubprocessResult r = RunApiOk();
    ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
    const auto lines = Lines(r.err);
    const int found = FindLine(lines, {"level=INFO", Msg("✓ Certificate found"), "expires=", c.remaining});
    ASSERT_GE(found, 0) << r.err;
    // The not-after time in RFC 3339 with seconds and a numeric zone (or Z).
    EXPECT_TRUE(IsRfc3339Seconds(ValueOf(lines[found], "expires"))) << lines[found];
    // The warning has to be the very next line after the certificate. When there is none FindLine
    // gives -1, which can never equal found + 1 because found is at least 0 here.
    const bool warned = FindLine(lines, {"level=WARN", Msg("Certificate expires soon!")}) == found + 1;
    EXPECT_EQ(warned, c.soon) << r.err;
    // Looks for the warning anywhere in the log, so the 25-hour case also fails if it turns up
    // away from the certificate line.
    EXPECT_EQ(Has(r.err, {Msg("Certificate expires soon!")}), c.soon) << r.err;
    EXPECT_TRUE(Has(r.err, {Msg("✓ gRPC API test successful")})) << r.err;
  }
}

TEST_F(ApiOkE2E, AMonitorThatIsNotLiveEndsEarlyWithoutACertificate) {
  // Neither address family counts as live: IPv4 has an address but is pending, and IPv6 is active
  // but has no address.
  ASSERT_TRUE(fake_->Monitor({{"certificate", "none"},
                              {"ipv4", {{"status", "pending"}, {"ip", "198.51.100.1"}}},
                              {"ipv6", {{"status", "active"}, {"ip", ""}}}}));
  SubprocessResult r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_TRUE(Has(r.err, {Msg("  IPv4"), "ip=198.51.100.1", "status=pending"})) << r.err;
  EXPECT_TRUE(Has(r.err, {Msg("  IPv6: not configured")})) << r.err;
  EXPECT_TRUE(Has(r.err, {"level=WARN", Msg("Monitor is not active (status must be 'active' or 'testing')")}));
  EXPECT_FALSE(Has(r.err, {Msg("Testing gRPC API endpoint...")}));
  // Without a live address or a certificate the command stops before its closing record, yet with
  // status 0: a pending monitor is not an error.
  EXPECT_FALSE(Has(r.err, {Msg("API diagnostics complete")})) << r.err;

  // With a certificate the RPC test still runs after the warning.
  WriteTestCertificate();
  r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  const auto lines = Lines(r.err);
  const int warned = FindLine(lines, {Msg("Monitor is not active (status must be 'active' or 'testing')")});
  ASSERT_GE(warned, 0) << r.err;
  // Searching from the warning shows that it is now only a remark, with the RPC test and the
  // closing record coming after it.
  EXPECT_GE(FindLine(lines, {Msg("Testing gRPC API endpoint...")}, warned), 0) << r.err;
  EXPECT_GE(FindLine(lines, {Msg("API diagnostics complete")}, warned), 0) << r.err;
}

TEST_F(ApiOkE2E, RPCErrorsAreNamedByTheirCodeAndTheCommandGoesOn) {
  // Without a certificate the RPC test is left out, and the scripted errors would never be
  // reached.
  WriteTestCertificate();
  // Two codes have a wording of their own; "unavailable" stands for the rest, which share a
  // general form naming the code. In each case the service's code and message follow at the end.
  struct Case {
    std::string code;
    std::string err;
  } cases[] = {
      {"permission_denied", "err=\"permission denied: permission_denied: not yours\""},
      {"unauthenticated", "err=\"authentication failed: unauthenticated: not yours\""},
      {"unavailable", "err=\"gRPC error (code unavailable): unavailable: not yours\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    json action = {{"connectError", c.code}, {"message", "not yours"}};
    json script;
    // json::array makes the script a list holding one action, where plain braces could be taken
    // for a copy of the action itself.
    script["GetConfig"] = json::array({action});
    ASSERT_TRUE(fake_->Script(script));
    SubprocessResult r = RunApiOk();
    // A failed RPC is reported at ERROR level but does not change the exit status.
    ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, {"level=ERROR", Msg("✗ gRPC API test failed"), c.err})) << r.err;
    EXPECT_FALSE(Has(r.err, {Msg("✓ gRPC API test successful")}));
    EXPECT_TRUE(Has(r.err, {Msg("API diagnostics complete")}));
  }
}

TEST_F(ApiOkE2E, ABrokerThatRefusesTheMonitorIsAWarningOnly) {
  REQUIRE_MOSQUITTO();
  // UseBroker still gives the agent kToken, so the password does not match and the broker turns
  // the login down.
  auto broker = StartBroker("another-password");
  ASSERT_TRUE(broker);
  UseBroker(*broker);
  WriteTestCertificate();
  SubprocessResult r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  const auto lines = Lines(r.err);
  const int failed = FindLine(lines, {"level=WARN", Msg("  MQTT connection failed"), "err="});
  ASSERT_GE(failed, 0) << r.err;
  // Fetching the configuration worked, so the RPC test counts as passed even though the MQTT
  // failure was logged before it.
  EXPECT_GE(FindLine(lines, {"level=INFO", Msg("✓ gRPC API test successful")}, failed), 0) << r.err;
  EXPECT_FALSE(Has(r.err, {Msg("  ✓ MQTT connection successful")}));
  EXPECT_FALSE(Has(r.err, {Msg("  ✓ MQTT test message published")}));
  // Either spelling of the broker's log text is accepted; the second is looked for only if the
  // first does not appear within a second.
  EXPECT_TRUE(broker->WaitForLog("not authorised", 1, 1s) || broker->WaitForLog("not authorized", 1, 1s))
      << broker->Log();
}

// The broker refuses the test message (its ACL denies the topic: PUBACK
// reason 135): the command says the publication failed, with the reason,
// and never that it was published.
TEST_F(ApiOkE2E, ATestMessageTheBrokerRefusesIsReportedAsFailed) {
  REQUIRE_MOSQUITTO();
  ::quorvel::mqtt::testing::BrokerOptions options;
  // Grants this user reading only. The password is right, so the connection succeeds and just the
  // publication is denied, which separates this case from the refused login above.
  options.acl = std::string("user ") + kMonitor + "\ntopic read /test/monitors/status/#\n";
  auto broker = StartBroker(kToken, options);
  ASSERT_TRUE(broker);
  UseBroker(*broker);
  WriteTestCertificate();
  SubprocessResult r = RunApiOk();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  const auto lines = Lines(r.err);
  const int connected = FindLine(lines, {"level=INFO", Msg("  ✓ MQTT connection successful")});
  ASSERT_GE(connected, 0) << r.err;
  // Searched from the successful connection onwards, so the failure must come from publishing.
  // Both the reason text and its number, 135, have to stand in the same record.
  EXPECT_GE(FindLine(lines, {"level=WARN", Msg("  MQTT publish failed"), "Not authorized", "135"}, connected), 0)
      << r.err;
  EXPECT_FALSE(Has(r.err, {Msg("  ✓ MQTT test message published")})) << r.err;
  // The broker's own log confirms that the message reached it and was denied there, and was not
  // dropped by the agent.
  EXPECT_TRUE(broker->WaitForLog("Denied PUBLISH from", 1, 1s)) << broker->Log();
}

}  // namespace
