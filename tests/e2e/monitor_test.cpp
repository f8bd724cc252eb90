// `quorvel-agent monitor` as a real process against the fake central service
// (fakeservice/, Node) and the namespaced test network (chronyd and the NTP
// fault responder): the whole road of a batch, the two short modes,
// activation, switched-off and unaddressed protocols, termination in each
// phase, and service faults.
//
// Each test starts its own fake service on loopback (OS-chosen ports) and
// gives the agent a fresh state directory holding only the API key; the
// agent fetches its monitor data and certificate from the fake HTTP API.
// As root the agent runs in a private mount namespace with an empty
// /etc/default, so the machine's defaults file is never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_child.h"
#include "support/agent_workspace.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/subprocess.h"
#include "support/testnet.h"

namespace {

using ::quorvel::testing::HasLineWith;

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;
namespace fs = std::filesystem;

constexpr char kApiKey[] = "e2e0123456789abcdef0123456789abc";
constexpr char kMonV4[] = "198.51.100.1";
constexpr char kMonV6[] = "2001:db8:1::1";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MonitorE2E : public quorvel::testing::AgentTest {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_TESTNET();
    SetUpAgent({.name = "e2e-monitor", .api_key = kApiKey});  // a fresh state directory with only the key
  }

  json Monitor(const json& patch) {
    auto r = fake_->Monitor(patch);
    EXPECT_TRUE(r && r->is_object());
    return r ? *r : json();
  }
  // A pass that submits with the working pair (its certificate in `good`),
  // then a configuration answer that hands out, unasked, a well-formed and
  // matching pair from another root, which the monitor API refuses: a second
  // pass stores it for the next start and keeps the pair it has.
  void StoreAPairTheServiceRefuses(json* good) {
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
    SubprocessResult first = RunAgent({"monitor", "--once", "--no-ipv6"});
    ASSERT_EQ(first.exit_code, 0) << first.Describe() << "\n" << first.err;
    ASSERT_FALSE(Calls("SubmitResults").empty()) << first.err;
    *good = Calls("SubmitResults").back()["clientCert"];

    const std::string pki = quorvel::testing::TestPkiDir();
    const json monitor = Monitor(json::object());
    const json answer = {{"name", monitor["name"]},
                         {"tls_name", monitor["tlsName"]},
                         {"ipv4", {{"status", "active"}, {"ip", kMonV4}}},
                         {"ipv6", {{"status", "active"}, {"ip", kMonV6}}},
                         {"tls", {{"cert", ReadText(pki + "/other-client.pem")},
                                  {"key", ReadText(pki + "/other-client.key")}}}};
    Script({{"config", json::array({{{"response", answer}}})}});
    SubprocessResult second = RunAgent({"monitor", "--once", "--no-ipv6"});
    ASSERT_EQ(second.exit_code, 0) << second.Describe() << "\n" << second.err;
    ASSERT_EQ(ReadText(dir_ + "/state/test/cert.pem"), ReadText(pki + "/other-client.pem"));
  }
  // Whether a configuration call after the first `since` asked for a new
  // certificate.
  bool AskedForACertificateSince(size_t since) {
    const auto configs = Calls("config");
    for (size_t i = since; i < configs.size(); ++i) {
      if (configs[i]["query"].value("request_certificate", "") == "true") return true;
    }
    return false;
  }
  void Script(const json& script) {
    auto r = fake_->Script(script);
    EXPECT_TRUE(r && r->is_object()) << script.dump();
  }
  std::vector<json> Calls(const std::string& method) {
    return fake_->Calls(method);
  }
  std::vector<json> CallsFor(const std::string& method, const std::string& mon_id) {
    std::vector<json> out;
    for (auto& c : Calls(method)) {
      if (c["request"].is_object() && c["request"].value("monId", "") == mon_id) out.push_back(c);
    }
    return out;
  }
  SubprocessOptions AgentOptions(std::vector<std::string> args) const {
    args.insert(args.begin(), "--debug");
    return AgentTest::AgentOptions(std::move(args));
  }
  void StartAgent(std::vector<std::string> args) { AgentTest::StartAgent(AgentOptions(std::move(args))); }
  SubprocessResult RunAgent(std::vector<std::string> args, std::chrono::seconds limit = 90s) {
    StartAgent(std::move(args));
    return agent_->Wait(limit);
  }
  // SIGTERM, then the time until the agent has exited.
  std::pair<SubprocessResult, std::chrono::milliseconds> Terminate() {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(agent_->Signal(SIGTERM));
    SubprocessResult r = agent_->Wait(30s);
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  // Fails the test when a batch was submitted more than once.
  void ExpectNoBatchSubmittedTwice() {
    std::map<std::string, int> seen;
    for (auto& c : Calls("SubmitResults")) {
      if (c["batch"].is_object()) ++seen[c["batch"].value("batchId", "")];
    }
    for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << "batch " << id << " submitted " << n << " times";
  }

  // Fails the test unless each submission beyond the first of a batch is a
  // resend that the agent logged (its pool flusher's retry); `log` is the
  // agent's standard error.
  void ExpectEveryResendLogged(const std::string& log) {
    std::map<std::string, int> per_batch;
    for (auto& c : Calls("SubmitResults")) {
      if (c["request"].is_object()) ++per_batch[c["request"].value("batchId", "")];
    }
    int resends = 0;
    for (auto& [id, n] : per_batch) {
      EXPECT_LE(n, 2) << "batch " << id << " left the agent " << n << " times";
      resends += n - 1;
    }
    int logged = 0;
    for (size_t at = log.find("retrying request after pool flush"); at != std::string::npos;
         at = log.find("retrying request after pool flush", at + 1)) {
      const size_t end = log.find('\n', at);
      logged += log.substr(at, end - at).find("/SubmitResults") != std::string::npos;
    }
    EXPECT_EQ(logged, resends) << log;
  }
};

std::map<std::string, json> ResultsByIP(const json& submit) {
  std::map<std::string, json> out;
  for (auto& r : submit["results"]) out[r.value("ip", "")] = r;
  return out;
}

double Seconds(const json& duration_text) {
  // Protobuf JSON durations: "0.000021s", "-0.05s".
  if (!duration_text.is_string()) return 0;
  std::string s = duration_text;
  if (!s.empty() && s.back() == 's') s.pop_back();
  return std::strtod(s.c_str(), nullptr);
}

// How far a submitted offset from a server that shares our clock may be
// from zero: a millisecond, or half the sample's round trip when a loaded
// machine made that longer (a sample is off by at most that much).
double OffsetBound(const json& result) { return std::max(0.001, Seconds(result["rtt"]) / 2 + 50e-6); }

TEST_F(MonitorE2E, OnceMeasuresABatchAndSubmitsIt) {
  Monitor({{"servers",
            json::array({{{"ip", "198.51.100.10"}},
                         {{"ip", "198.51.100.11"}},
                         {{"ip", "198.51.100.28"}},   // silent
                         {{"ip", "198.51.100.20"}},   // kiss RATE
                         {{"ip", "198.51.100.200"}, {"trace", true}},
                         {{"ip", "2001:db8:1::10"}},
                         {{"ip", "2001:db8:1::28"}}})}});
  SubprocessResult r = RunAgent({"monitor", "--once"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("asked to only run once"), std::string::npos);
  EXPECT_NE(r.err.find("skipping mqtt client for once/sanity-only"), std::string::npos);

  auto servers = Calls("GetServers");
  auto submits = Calls("SubmitResults");
  ASSERT_EQ(submits.size(), 2u) << r.err;
  ASSERT_EQ(servers.size(), 2u);
  std::map<std::string, json> issued;  // mon_id -> GetServers answer
  for (auto& s : servers) issued[s["request"].value("monId", "")] = s;

  for (auto& submit : submits) {
    const std::string mon_id = submit["request"].value("monId", "");
    SCOPED_TRACE(mon_id);
    ASSERT_TRUE(mon_id == kMonV4 || mon_id == kMonV6) << mon_id;
    EXPECT_EQ(submit["request"].value("version", 0), 4);
    // The batch identifier comes back exactly as it was handed out, and
    // every untraced server's ticket is answered exactly once.
    EXPECT_EQ(submit["batch"]["batchId"], issued[mon_id]["batchId"]);
    EXPECT_TRUE(submit["batch"]["known"].get<bool>());
    EXPECT_TRUE(submit["batch"]["missingTickets"].empty()) << submit["batch"].dump();
    EXPECT_TRUE(submit["batch"]["unknownTickets"].empty()) << submit["batch"].dump();
  }
  auto v4 = ResultsByIP(CallsFor("SubmitResults", kMonV4).at(0));
  auto v6 = ResultsByIP(CallsFor("SubmitResults", kMonV6).at(0));
  EXPECT_EQ(v4.size(), 4u);  // the traced server has no result
  EXPECT_EQ(v4.count("198.51.100.200"), 0u);
  EXPECT_EQ(v6.size(), 2u);
  for (const char* ip : {"198.51.100.10", "198.51.100.11"}) {
    SCOPED_TRACE(ip);
    ASSERT_TRUE(v4.count(ip));
    EXPECT_LT(std::abs(Seconds(v4[ip]["offset"])), OffsetBound(v4[ip])) << v4[ip].dump();
    EXPECT_EQ(v4[ip].value("stratum", 0), 2);
    EXPECT_FALSE(v4[ip].value("noResponse", false));
    EXPECT_EQ(v4[ip].value("error", ""), "");
  }
  EXPECT_LT(std::abs(Seconds(v6["2001:db8:1::10"]["offset"])), OffsetBound(v6["2001:db8:1::10"]))
      << v6["2001:db8:1::10"].dump();
  for (auto* dead : {&v4["198.51.100.28"], &v6["2001:db8:1::28"]}) {
    EXPECT_TRUE(dead->value("noResponse", false)) << dead->dump();
    EXPECT_EQ(dead->value("error", ""), "network: i/o timeout") << dead->dump();
  }
  EXPECT_NE(v4["198.51.100.20"].value("error", "").find("RATE"), std::string::npos) << v4["198.51.100.20"].dump();
  // The traced server got a traceroute, logged.
  EXPECT_NE(r.err.find("traceroute"), std::string::npos);
}

TEST_F(MonitorE2E, SanityOnlyPassesAgainstChronydAndFailsAgainstAFastClock) {
  Monitor({{"samples", 1}});
  SubprocessResult ok = RunAgent({"monitor", "--sanity-only", "--no-ipv6"});
  EXPECT_EQ(ok.exit_code, 0) << ok.Describe() << "\n" << ok.err;
  EXPECT_NE(ok.err.find("local clock ok"), std::string::npos) << ok.err;
  EXPECT_TRUE(Calls("GetServers").empty());

  Monitor({{"baseChecks", {{"v4", {"198.51.100.40", "198.51.100.41", "198.51.100.42"}},
                           {"v6", {"2001:db8:1::40", "2001:db8:1::41", "2001:db8:1::42"}}}}});
  SubprocessResult bad = RunAgent({"monitor", "--sanity-only"});
  EXPECT_EQ(bad.exit_code, 1) << bad.Describe() << "\n" << bad.err;
  EXPECT_NE(bad.err.find("health check failed"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("local clock not ok"), std::string::npos);
  EXPECT_TRUE(Calls("GetServers").empty());
}

TEST_F(MonitorE2E, NoIPv6AndAProtocolWithoutAddress) {
  Monitor({{"samples", 1}});
  SubprocessResult r = RunAgent({"monitor", "--once", "--no-ipv6"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("skipping IPv6 monitor"), std::string::npos);
  EXPECT_EQ(CallsFor("GetServers", kMonV4).size(), 1u);
  EXPECT_TRUE(CallsFor("GetServers", kMonV6).empty());
  EXPECT_TRUE(CallsFor("GetConfig", kMonV6).empty());

  // Without an IPv6 address the v6 task reports it and v4 goes on.
  fake_->Control("POST", "/control/reset");
  Monitor({{"samples", 1}, {"ipv6", {{"ip", ""}}}});
  fs::remove(StateFile());
  std::ofstream(StateFile()) << json{{"API", {{"APIKey", kApiKey}}}}.dump(2);
  r = RunAgent({"monitor", "--once"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_TRUE(HasLineWith(r.err, {"not configured", "ip_version=v6", "level=ERROR"})) << r.err;
  EXPECT_EQ(CallsFor("SubmitResults", kMonV4).size(), 1u);
}

TEST_F(MonitorE2E, InactiveProtocolStartsAfterTheServiceActivatesIt) {
  Monitor({{"samples", 1}, {"ipv6", {{"status", "pending"}}}});
  StartAgent({"monitor"});
  ASSERT_TRUE(Eventually([&] { return !CallsFor("SubmitResults", kMonV4).empty(); }, 60s)) << agent_->err();
  ASSERT_TRUE(agent_->WaitForStderr("protocol not active, waiting for activation", 5s));
  EXPECT_TRUE(CallsFor("GetConfig", kMonV6).empty());

  Monitor({{"ipv6", {{"status", "active"}}}});
  // The configuration manager reloads when the state file changes; touching
  // it is how an operator (or a deploy) makes the agent look again.
  ASSERT_EQ(utimensat(AT_FDCWD, StateFile().c_str(), nullptr, 0), 0);
  ASSERT_TRUE(agent_->WaitForStderr("protocol is now active, starting monitor", 20s)) << agent_->err();
  ASSERT_TRUE(Eventually([&] { return !CallsFor("SubmitResults", kMonV6).empty(); }, 30s)) << agent_->err();

  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  ExpectNoBatchSubmittedTwice();
}

TEST_F(MonitorE2E, TerminationDuringTheReadinessWait) {
  Monitor({{"ipv4", {{"status", "pending"}}}, {"ipv6", {{"status", "pending"}}}});
  StartAgent({"monitor"});
  ASSERT_TRUE(agent_->WaitForStderr("waiting for monitor status to be testing or active", 30s)) << agent_->err();
  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_LT(took, 5s) << r.err;
  EXPECT_TRUE(Calls("GetServers").empty());
}

// A fresh install waits for its API key, then (once registered) for the
// service to issue a certificate; a stop in either wait is an ordinary end.
TEST_F(MonitorE2E, TerminationWhileWaitingForTheKeyOrTheCertificate) {
  fs::remove(StateFile());
  StartAgent({"monitor"});
  ASSERT_TRUE(agent_->WaitForStderr("no API key, please run quorvel-agent setup", 30s)) << agent_->err();
  auto [no_key, took_no_key] = Terminate();
  EXPECT_EQ(no_key.exit_code, 0) << no_key.Describe() << "\n" << no_key.err;
  EXPECT_LT(took_no_key, 5s);

  std::ofstream(StateFile()) << json{{"API", {{"APIKey", kApiKey}}}}.dump(2);
  Monitor({{"certificate", "none"}});
  StartAgent({"monitor"});
  ASSERT_TRUE(agent_->WaitForStderr("waiting for certificates to be loaded", 30s)) << agent_->err();
  auto [no_cert, took_no_cert] = Terminate();
  EXPECT_EQ(no_cert.exit_code, 0) << no_cert.Describe() << "\n" << no_cert.err;
  EXPECT_LT(took_no_cert, 5s);
  EXPECT_TRUE(Calls("GetConfig").empty());
}

// The start-up's first configuration fetch hangs (a slow API); a stop there
// is an ordinary end like a stop in any later wait.
TEST_F(MonitorE2E, TerminationDuringTheFirstConfigurationFetch) {
  Script({{"config", json::array({{{"delayMs", 20000}}})}});
  StartAgent({"monitor"});
  ASSERT_TRUE(Eventually([&] { return !Calls("config").empty(); }, 30s)) << agent_->err();
  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.out, "");  // no help
  EXPECT_EQ(r.err.find("quorvel-agent: error:"), std::string::npos) << r.err;
}

// A stop in the middle of a batch is orderly: the checks under way get
// their grace, what they measured is submitted once, and the stop logs no
// error. Three samples two seconds apart keep the answering server's check
// busy for about 4 s, the silent server's for about 13 s: longer than the
// grace, so its check may be cut short, and is then left out, never
// reported as silent. The unit's stop time-out (30 s) bounds the wait.
TEST_F(MonitorE2E, TerminationWithABatchInFlightSubmitsWhatWasMeasured) {
  Monitor({{"servers", json::array({{{"ip", "198.51.100.10"}}, {{"ip", "198.51.100.28"}}})}});
  StartAgent({"monitor", "--no-ipv6"});
  ASSERT_TRUE(agent_->WaitForStderr("msg=processing", 60s)) << agent_->err();
  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  ExpectNoBatchSubmittedTwice();
  auto submits = Calls("SubmitResults");
  ASSERT_EQ(submits.size(), 1u) << r.err;
  EXPECT_TRUE(submits[0]["batch"]["known"].get<bool>());
  auto results = ResultsByIP(submits[0]);
  ASSERT_TRUE(results.count("198.51.100.10")) << submits[0].dump();
  EXPECT_FALSE(results["198.51.100.10"].value("noResponse", false)) << submits[0].dump();
  for (const auto& [ip, result] : results) {
    EXPECT_EQ(result.value("error", "").find("canceled"), std::string::npos) << ip << ": " << result.dump();
  }
  // The count logged is the count submitted.
  EXPECT_TRUE(HasLineWith(r.err, {"msg=\"batch processing\"", " count=" + std::to_string(results.size())})) << r.err;
  EXPECT_EQ(r.err.find("level=ERROR"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("shutting down monitor"), std::string::npos);
}

TEST_F(MonitorE2E, TerminationDuringTheBackoff) {
  Monitor({{"samples", 1}, {"servers", json::array()}});
  StartAgent({"monitor", "--no-ipv6"});
  // Two empty batches: the agent now sleeps in its backoff (about 4.5 s).
  ASSERT_TRUE(Eventually([&] { return Calls("GetServers").size() >= 2; }, 60s)) << agent_->err();
  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_LT(took, 3s) << r.err;
  EXPECT_TRUE(Calls("SubmitResults").empty());
  EXPECT_NE(r.err.find("shutting down monitor"), std::string::npos);
}

TEST_F(MonitorE2E, ServiceFaultsAreRetriedUntilABatchIsSubmitted) {
  Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
  Script({{"GetServers", json::array({{{"httpStatus", 500}, {"body", "boom"}},
                                      {{"connectError", "unavailable"}, {"message", "down for maintenance"}}})},
          {"SubmitResults", json::array({{{"drop", true}},
                                         {{"drop", true}},
                                         {{"response", {{"ok", false}}}}})}});
  StartAgent({"monitor", "--no-ipv6"});
  // Two GetServers failures, then batches whose submission fails (the
  // connection dropped without an answer, and "ok": false), then one that
  // is accepted. A drop on a reused connection is sent once more by the
  // pool flusher (logged); the transport itself never sends it again.
  ASSERT_TRUE(Eventually([&] {
    for (auto& c : Calls("SubmitResults"))
      if (c["response"].is_object() && c["response"].value("ok", false)) return true;
    return false;
  }, 90s)) << agent_->err();
  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.err.find("getting server list: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("down for maintenance"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SubmitResults not okay"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("err=\"SubmitResults: "), std::string::npos) << r.err;
  // Each accepted submission belongs to its own batch.
  std::set<std::string> accepted;
  for (auto& c : Calls("SubmitResults")) {
    if (c["response"].is_object() && c["response"].value("ok", false)) {
      EXPECT_TRUE(accepted.insert(c["batch"].value("batchId", "")).second);
    }
  }
  ExpectEveryResendLogged(r.err);
}

// The service processes a submission, then the connection is reset before
// the answer: the agent sends it once more (the pool flusher's one retry,
// logged) and never a third time, so the service holds it at most twice.
TEST_F(MonitorE2E, AProcessedSubmissionLeavesTheAgentAtMostTwice) {
  Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
  Script({{"SubmitResults", json::array({{{"reset", true}}, {{"reset", true}}})}});
  StartAgent({"monitor", "--no-ipv6"});
  ASSERT_TRUE(Eventually([&] {
    for (auto& c : Calls("SubmitResults"))
      if (c["status"] == 200) return true;
    return false;
  }, 60s)) << agent_->err();
  auto [r, took] = Terminate();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // The first batch was processed by the service on both of its departures
  // and failed in the agent; the next one went through (and more followed).
  std::vector<std::string> batches;
  for (auto& c : Calls("SubmitResults")) {
    ASSERT_TRUE(c["batch"].is_object()) << c.dump();
    batches.push_back(c["batch"].value("batchId", ""));
  }
  ASSERT_GE(batches.size(), 3u) << r.err;
  EXPECT_EQ(batches[0], batches[1]);
  EXPECT_NE(batches[1], batches[2]);
  EXPECT_EQ(Calls("SubmitResults")[2]["status"], 200);
  EXPECT_TRUE(HasLineWith(r.err, {"level=ERROR", "msg=\"batch processing\"", "SubmitResults: "})) << r.err;
  ExpectEveryResendLogged(r.err);
}

}  // namespace

namespace {

// A configuration answer brings, unasked, a well-formed and matching pair
// that the service itself will not accept (issued by another root). It
// replaces the working pair on disk; the running agent keeps the pair it
// has. After a restart the service refuses the stored pair; the agent
// counts it as missing, asks for a new certificate on the certificate
// wait's schedule, and submits again.
TEST_F(MonitorE2E, APairTheServiceRefusesIsReplacedAfterARestart) {
  json good;
  ASSERT_NO_FATAL_FAILURE(StoreAPairTheServiceRefuses(&good));
  const std::string pki = quorvel::testing::TestPkiDir();

  const size_t submitted = Calls("SubmitResults").size();
  const size_t config_calls = Calls("config").size();
  const auto restarted = std::chrono::steady_clock::now();
  StartAgent({"monitor", "--no-ipv6"});
  // The first answer of the certificate wait asks again after 4 s; the
  // loop's next configuration call follows the installed certificate.
  const bool submitting = Eventually([&] { return Calls("SubmitResults").size() > submitted; }, 60s);
  const auto took = std::chrono::steady_clock::now() - restarted;
  auto [stopped, took_to_stop] = Terminate();
  ASSERT_TRUE(submitting) << stopped.err;
  EXPECT_EQ(stopped.exit_code, 0) << stopped.Describe() << "\n" << stopped.err;
  EXPECT_LT(took, 30s) << stopped.err;
  EXPECT_TRUE(HasLineWith(stopped.err, {"level=WARN", "client certificate refused by the service, requesting a new one"}))
      << stopped.err;
  EXPECT_TRUE(AskedForACertificateSince(config_calls));
  EXPECT_EQ(Calls("SubmitResults").back()["clientCert"]["fingerprint256"], good["fingerprint256"]);
  EXPECT_EQ(ReadText(dir_ + "/state/test/cert.pem"), ReadText(pki + "/client.pem"));
}

// A single pass has no configuration manager, yet a pair the service
// refuses must still be replaced within the pass: a job that only ever runs
// `--once` would otherwise load the refused pair again at every start.
TEST_F(MonitorE2E, ASinglePassReplacesAPairTheServiceRefusesAndThenSubmits) {
  json good;
  ASSERT_NO_FATAL_FAILURE(StoreAPairTheServiceRefuses(&good));
  const std::string pki = quorvel::testing::TestPkiDir();

  const size_t submitted = Calls("SubmitResults").size();
  const size_t config_calls = Calls("config").size();
  SubprocessResult third = RunAgent({"monitor", "--once", "--no-ipv6"}, 60s);
  ASSERT_FALSE(third.timed_out) << third.err;
  EXPECT_EQ(third.exit_code, 0) << third.Describe() << "\n" << third.err;
  EXPECT_TRUE(HasLineWith(third.err, {"level=WARN", "client certificate refused by the service, requesting a new one"}))
      << third.err;
  EXPECT_TRUE(AskedForACertificateSince(config_calls)) << third.err;
  ASSERT_GT(Calls("SubmitResults").size(), submitted) << third.err;
  EXPECT_EQ(Calls("SubmitResults").back()["clientCert"]["fingerprint256"], good["fingerprint256"]);
  EXPECT_EQ(ReadText(dir_ + "/state/test/cert.pem"), ReadText(pki + "/client.pem"));
}

}  // namespace
