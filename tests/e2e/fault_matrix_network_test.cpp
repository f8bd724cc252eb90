// The network groups of the fault matrix (tests/e2e/fault_matrix.h): every
// fault mode of the test network's NTP responder inside a batch and as a
// reference server, DNS failures for the reference servers, the MQTT broker
// killed and restarted, a collector that is down or hangs, and SIGTERM
// during a traceroute and during an MQTT request.
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "e2e/fault_matrix.h"
#include "mqtt/broker.h"

namespace {

using namespace ::quorvel::e2e;
namespace tn = ::quorvel::testing;
using ::quorvel::mqtt::testing::Broker;

constexpr char kToken[] = "fault-matrix-jwt-0123456789";
constexpr char kMonitorName[] = "mon1.test.mon.quorvel.example";

// One address of the NTP fault responder and what the agent must make of it.
struct Responder {
  std::string ip, mode;
  bool valid;  // a sane answer: a valid sample in a batch, a good reference
};

// Every mode of testnet/ntp_responder.py (and chronyd). Only chronyd, the
// +50 ms clock and the duplicated answer are valid samples; stratum 7 is a
// well-formed answer the agent refuses ("bad stratum").
const std::vector<Responder>& Responders() {
  static const std::vector<Responder> all = {
      {tn::kChronyV4, "chronyd", true},
      {tn::kRateV4, "kiss RATE", false},
      {tn::kDenyV4, "kiss DENY", false},
      {tn::kStratum0BinaryRefIdV4, "stratum 0, binary refid", false},
      {tn::kStratum16InitV4, "stratum 16 INIT", false},
      {tn::kStratum16ZeroV4, "stratum 16, refid 0", false},
      {tn::kStratum7V4, "stratum 7", false},
      {tn::kLeap3V4, "leap 3", false},
      {tn::kOffsetV4, "clock +50 ms", true},
      {tn::kSilentV4, "silent", false},
      {tn::kShortPacketV4, "20-byte answer", false},
      {tn::kGarbageV4, "garbage", false},
      {tn::kWrongModeV4, "wrong mode", false},
      {tn::kBadOriginV4, "bad origin", false},
      {tn::kOtherSourceV4, "answer from another address", false},
      {tn::kZeroTransmitV4, "zero transmit stamp", false},
      {tn::kBackwardsV4, "clock ticked backwards", false},
      {tn::kDuplicateV4, "duplicated answer", true},
  };
  return all;
}

// A submitted result counts as a valid sample when it has no error, is not
// marked as unanswered and does not carry the alarm leap indicator.
bool ValidSample(const json& r) {
  return r.value("error", "").empty() && !r.value("noResponse", false) && r.value("leap", 0) != 3 &&
         r.value("stratum", 0) > 0;
}

// "0.050012s" -> 0.050012.
double Seconds(const json& duration) {
  if (!duration.is_string()) return 0;
  return std::atof(duration.get<std::string>().c_str());
}

// Runs in the agent's child: IsolateDefaults, then `resolv` bind-mounted over
// /etc/resolv.conf in the child's own mount namespace, so that every name the
// agent looks up goes to the resolver named there.
std::function<int()> WithResolver(const std::string& resolv) {
  return [resolv] {
    if (geteuid() != 0) return 1;
    if (int rc = IsolateDefaults()) return rc;
    if (mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 1;
    return 0;
  };
}

// A TCP listener on loopback that never accepts: connections complete in
// the kernel's backlog and then hear nothing (a hanging peer).
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class FaultMatrixNetwork : public FaultMatrix {
 protected:
  // TimeoutStopSec of the unit (packaging/quorvel-agent.service): how long
  // the service manager waits after SIGTERM before it kills.
  std::chrono::seconds UnitStopTimeout() {
    std::ifstream unit(source_ + "/packaging/quorvel-agent.service");
    for (std::string line; std::getline(unit, line);) {
      if (line.rfind("TimeoutStopSec=", 0) == 0) return std::chrono::seconds(std::atoi(line.c_str() + 15));
    }
    ADD_FAILURE() << "no TimeoutStopSec in the unit";
    return 0s;
  }

  // No batch, no submission: the fake service saw neither call.
  int Submissions() {
    int n = 0;
    for (auto& c : Calls("SubmitResults")) n += c["request"].is_object();
    return n;
  }
  int BatchesHandedOut() {
    int n = 0;
    for (auto& c : Calls("GetServers")) n += c.contains("batchId");
    return n;
  }

  // The "local-check failure" lines of `log` by server name.
  static std::map<std::string, std::string> LocalCheckFailures(const std::string& log) {
    std::map<std::string, std::string> out;
    for (auto& line : Lines(log, {"msg=\"local-check failure\""})) {
      const size_t at = line.find(" server=");
      if (at == std::string::npos) continue;
      const size_t end = line.find(' ', at + 8);
      std::string err = ErrOf(line);
      if (err == line) {  // an unquoted value: err=RATE
        const size_t e = line.find(" err=");
        err = e == std::string::npos ? "" : line.substr(e + 5, line.find(' ', e + 5) - e - 5);
      }
      out[line.substr(at + 8, end - at - 8)] = err;
    }
    return out;
  }

  // Starts a looping agent whose reference servers are `refs`, waits until
  // its local clock check has failed, stops it and returns the stop's result.
  // The gate must stay closed: no batch fetched, nothing submitted.
  SubprocessResult RunWithClosedGate(const json& refs, const std::string& row_name, const std::string& expected,
                                     std::function<int()> child_setup = IsolateDefaults) {
    Monitor({{"samples", 1}, {"baseChecks", {{"v4", refs}}}, {"servers", json::array({{{"ip", tn::kChronyV4}}})}});
    StartAgent({"monitor", "--no-ipv6"}, std::move(child_setup));
    auto has_verdict = [&] { return agent_->err().find("msg=\"local clock might not be okay\"") != std::string::npos; };
    Eventually([&] { return has_verdict() || !agent_->running(); }, 60s);
    const bool verdict = has_verdict();
    auto [r, took] = Terminate();
    const int batches = BatchesHandedOut(), submits = Submissions();
    Row row{row_name, expected, "", false};
    auto check = Lines(r.err, {"msg=local-check "});
    const size_t counts = check.empty() ? std::string::npos : check.front().find("failures=");
    row.observed = (verdict ? "gate closed" : "NO VERDICT") + std::string("; ") +
                   (counts == std::string::npos ? "(no local-check line)" : check.front().substr(counts)) +
                   "; " + std::to_string(batches) + " batches, " + std::to_string(submits) + " submitted; " +
                   r.Describe() + " after " + std::to_string(took.count()) + " ms";
    row.pass = verdict && batches == 0 && submits == 0 && r.exit_code == 0 && took < UnitStopTimeout();
    rows_.push_back(row);
    EXPECT_TRUE(verdict) << r.err;
    EXPECT_EQ(batches, 0);
    EXPECT_EQ(submits, 0);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    return r;
  }

  std::unique_ptr<Broker> StartBroker() {
    if (access("/usr/sbin/mosquitto", X_OK) != 0) return nullptr;
    auto b = Broker::Start(kMonitorName, kToken);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }
  void UseBroker(const Broker& broker) {
    Monitor({{"mqtt", {{"host", "127.0.0.1"}, {"port", broker.port()}, {"jwt", kToken}, {"prefix", "/test"}}}});
  }
  // Publishes an "ntp" request for `ip` with a response topic; true when the
  // broker took it.
  bool RequestNTP(const Broker& broker, const std::string& ip, const std::string& response_topic) {
    const std::string topic = std::string("/test/monitors/requests/") + kMonitorName + "/ntp";
    return ::quorvel::mqtt::testing::Publish(broker, topic, json{{"IP", ip}}.dump(),
                                             {{"publish", "response-topic", response_topic}}) == 0;
  }

  size_t Count(const std::string& text) {
    size_t n = 0;
    for (size_t at = agent_->err().find(text); at != std::string::npos; at = agent_->err().find(text, at + 1)) ++n;
    return n;
  }

  // The state directory after a stop: state.json parses and still holds
  // the key, and no temporary file is left beside it. "" when so.
  std::string StateIntact() {
    std::string problem;
    std::ifstream in(StateFile());
    json state = json::parse(in, nullptr, false);
    if (state.is_discarded()) problem += "state.json does not parse; ";
    else if (state["API"].value("APIKey", "") != kApiKey) problem += "the API key is gone; ";
    for (auto& e : fs::directory_iterator(dir_ + "/state/test")) {
      const std::string name = e.path().filename();
      if (name.find(".tmp.") != std::string::npos) problem += "left behind: " + name + "; ";
    }
    return problem;
  }
};

// One batch with every responder mode: only sane answers become valid
// samples at the service.
TEST_F(FaultMatrixNetwork, NtpResponderModesInABatch) {
  json servers = json::array();
  for (auto& r : Responders()) servers.push_back({{"ip", r.ip}});
  // Not --once, which cuts a batch to its first servers: the first batch
  // of a running agent.
  Monitor({{"samples", 2}, {"servers", servers}});
  Script({{"GetServers", {{"default", {{"delayMs", 200}}}}}});
  StartAgent({"monitor", "--no-ipv6"});
  Eventually([&] { return AcceptedSince(0); }, 90s);
  auto [r, took] = Terminate();
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  std::map<std::string, json> results;
  for (auto& c : Calls("SubmitResults")) {
    if (!Accepted(c)) continue;
    for (auto& res : c["results"]) results[res.value("ip", "")] = res;
    break;
  }
  std::string submitted;
  for (auto& c : Calls("SubmitResults")) submitted += c.dump() + "\n";
  for (auto& resp : Responders()) {
    SCOPED_TRACE(resp.ip);
    Row row{"batch: " + resp.mode + " (" + resp.ip + ")",
            resp.valid ? "a valid sample" : "submitted, never as a valid sample", "", false};
    auto it = results.find(resp.ip);
    if (it == results.end()) {
      row.observed = "NO RESULT";
    } else {
      const json& res = it->second;
      const bool valid = ValidSample(res);
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s; stratum %d, leap %d, offset %.1f ms%s%s", valid ? "valid" : "not valid",
                    res.value("stratum", 0), res.value("leap", 0), Seconds(res.value("offset", json())) * 1000,
                    res.value("noResponse", false) ? ", no response" : "",
                    res.value("error", "").empty() ? "" : (", error \"" + res.value("error", "") + "\"").c_str());
      row.observed = buf;
      row.pass = valid == resp.valid;
      // The +50 ms clock is measured as such.
      // (within 5 ms, or half the round trip when a loaded machine made that longer)
      const double bound = std::max(0.005, Seconds(res.value("rtt", json())) / 2 + 50e-6);
      if (resp.ip == tn::kOffsetV4) row.pass = row.pass && std::abs(Seconds(res.value("offset", json())) - 0.050) < bound;
    }
    rows_.push_back(row);
    EXPECT_TRUE(row.pass) << row.observed << (it == results.end() ? "\n" + submitted + r.err : "");
  }
}

// Every responder mode as a reference server at once: each invalid answer
// is a failure of the local clock check, the gate stays closed and nothing
// is fetched or submitted.
TEST_F(FaultMatrixNetwork, NtpResponderModesAsReferenceServers) {
  json refs = json::array();
  for (auto& r : Responders())
    if (r.ip != tn::kChronyV4) refs.push_back(r.ip);
  SubprocessResult r = RunWithClosedGate(refs, "reference: every responder mode", "gate closed, nothing submitted");
  auto failures = LocalCheckFailures(r.err);
  for (auto& resp : Responders()) {
    if (resp.ip == tn::kChronyV4) continue;
    SCOPED_TRACE(resp.ip);
    // The +50 ms clock is a sane server but not a usable reference.
    const bool good_reference = resp.valid && resp.ip != tn::kOffsetV4;
    Row row{"reference: " + resp.mode + " (" + resp.ip + ")", good_reference ? "passes" : "counted as a failure", "",
            false};
    auto it = failures.find(resp.ip);
    row.observed = it == failures.end() ? "passed" : "failure: " + it->second;
    row.pass = (it == failures.end()) == good_reference;
    rows_.push_back(row);
    EXPECT_TRUE(row.pass) << row.observed;
  }
}

// Reference servers 50 ms off: the gate stays closed, also when only one of
// two is off.
TEST_F(FaultMatrixNetwork, ReferenceServersFiftyMillisecondsOff) {
  RunWithClosedGate(json::array({tn::kLocalBadV4, tn::kLocalBadV4b, tn::kLocalBadV4c}),
                    "reference: three servers 50 ms off", "gate closed, nothing submitted");
  ASSERT_TRUE(fake_->Reset());
  RunWithClosedGate(json::array({tn::kChronyV4b, tn::kLocalBadV4}), "reference: one of two servers 50 ms off",
                    "gate closed, nothing submitted");
}

// Reference servers given by name while DNS fails: an unresolvable name is
// left out (and logged); with none left the gate stays closed.
TEST_F(FaultMatrixNetwork, DnsFailuresForTheReferenceServers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string test_dns = dir_ + "/resolv-test.conf";
  std::ofstream(test_dns) << "nameserver " << tn::kDnsServer << "\noptions timeout:1 attempts:1\n";
  // No host has this address (it is on the server link): queries go nowhere.
  const std::string dead_dns = dir_ + "/resolv-dead.conf";
  std::ofstream(dead_dns) << "nameserver 198.51.100.99\noptions timeout:1 attempts:1\n";
  const json missing = json::array({"nosuch1.srv.quorvel.example", "nosuch2.srv.quorvel.example"});

  auto dns_warnings = [](const std::string& log) { return Lines(log, {"msg=\"dns lookup failed\""}).size(); };
  SubprocessResult r = RunWithClosedGate(missing, "dns: reference names do not exist (NXDOMAIN)",
                                         "each logged, gate closed, nothing submitted", WithResolver(test_dns));
  EXPECT_GE(dns_warnings(r.err), 2u) << r.err;
  rows_.back().observed += "; " + std::to_string(dns_warnings(r.err)) + " lookups failed";

  ASSERT_TRUE(fake_->Reset());
  r = RunWithClosedGate(json::array({tn::kChronyName, "nosuch1.srv.quorvel.example"}),
                        "dns: resolver unreachable", "each logged, gate closed, nothing submitted",
                        WithResolver(dead_dns));
  EXPECT_GE(dns_warnings(r.err), 2u) << r.err;
  rows_.back().observed += "; " + std::to_string(dns_warnings(r.err)) + " lookups failed";

  // One name resolves (to chronyd), the other does not: the check runs on
  // the one left and the gate opens.
  ASSERT_TRUE(fake_->Reset());
  Monitor({{"samples", 1},
           {"baseChecks", {{"v4", json::array({tn::kChronyName, "nosuch1.srv.quorvel.example"})}}},
           {"servers", json::array({{{"ip", tn::kChronyV4}}})}});
  StartAgent({"monitor", "--no-ipv6"}, WithResolver(test_dns));
  Eventually([&] { return AcceptedSince(0) || !agent_->running(); }, 60s);
  const bool accepted = AcceptedSince(0);
  auto [stop, took] = Terminate();
  Row row{"dns: one of two reference names fails", "the other is checked, a batch accepted", "", false};
  row.observed = std::to_string(dns_warnings(stop.err)) + " lookup failed; " +
                 (accepted ? "batch accepted" : "NOTHING accepted") + "; " + stop.Describe();
  row.pass = accepted && dns_warnings(stop.err) >= 1 && stop.exit_code == 0;
  rows_.push_back(row);
  EXPECT_TRUE(row.pass) << stop.err;
}

// SIGTERM while the monitor API's name is being looked up and the resolver
// does not answer: the stop does not wait out the lookup.
TEST_F(FaultMatrixNetwork, TerminationDuringAHungNameLookupOfTheApi) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // A name server on a loopback address of its own that takes every query
  // and answers none: the lookup waits out its whole time-out.
  const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { close(fd); }
  } close_silent{silent};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(0x7f530035);  // 127.83.0.53
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  const std::string slow_dns = dir_ + "/resolv-slow.conf";
  std::ofstream(slow_dns) << "nameserver 127.83.0.53\noptions timeout:20 attempts:1\n";
  StartAgent({"monitor", "--no-ipv6"}, WithResolver(slow_dns),
             {{"API_HOST", "https://api.nowhere.quorvel.example:" + std::to_string(fake_->api_port())}});
  const bool reached = agent_->WaitForStderr("msg=\"loading config from api\"", 20s);
  auto [r, took] = Terminate();
  Row row{"SIGTERM during a hung API name lookup", "status 0 within 10 s (the lookup would take 20 s)", "", false};
  row.observed = (reached ? "" : "PHASE NOT REACHED; ") + r.Describe() + " after " + std::to_string(took.count()) + " ms";
  row.pass = reached && r.exit_code == 0 && took < 10s;
  rows_.push_back(row);
  EXPECT_TRUE(row.pass) << row.observed << "\n" << r.err;
}

// The broker dies (SIGKILL, no DISCONNECT) and comes back on the same port:
// batches go on meanwhile, the agent reconnects by itself and answers an
// MQTT request again.
TEST_F(FaultMatrixNetwork, BrokerKilledAndRestarted) {
  auto broker = StartBroker();
  if (!broker) GTEST_SKIP() << "mosquitto not installed";
  UseBroker(*broker);
  StartLoopingAgent();
  ASSERT_TRUE(agent_->WaitForStderr("mqtt connection up", 30s)) << agent_->err();

  for (int signal : {SIGKILL, SIGTERM}) {
    const std::string how = signal == SIGKILL ? "killed (SIGKILL)" : "stopped (SIGTERM)";
    SCOPED_TRACE(how);
    const size_t ups = Count("mqtt connection up");
    const auto start = Clock::now();
    broker->Stop(signal);
    const int seq_mark = LastSeq();
    // Batches go on without the broker.
    const bool batches = Eventually([&] { return AcceptedSince(seq_mark); }, 30s);
    ASSERT_FALSE(broker->Restart("", SIGTERM));
    const bool back = Eventually([&] { return Count("mqtt connection up") > ups; }, 40s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // A request answered over the new connection.
    const std::string answers = "/test/answers/" + std::to_string(signal);
    auto sub = ::quorvel::mqtt::testing::Subscriber::Start(*broker, answers, 1, 20);
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    // Subscribed before the request goes out (the broker logs the topic).
    const bool subscribed = broker->WaitForLog(answers, 1, 10s);
    bool answered = false;
    std::string answer;
    if (back && subscribed && RequestNTP(*broker, tn::kChronyV4, answers)) {
      auto lines = (*sub)->Wait(25s);
      answered = lines.size() == 1;
      if (answered) {
        json message = json::parse(lines[0], nullptr, false);
        json payload = message.is_object() ? message["payload"] : json();
        answer = (payload.is_string() ? payload.get<std::string>() : payload.dump()).substr(0, 60);
      }
    }
    Row row{"broker " + how + ", restarted", "batches go on, reconnected, a request answered", "", false};
    char buf[96];
    std::snprintf(buf, sizeof buf, "; reconnected in %.1f s", took);
    row.observed = std::string(batches ? "batch accepted meanwhile" : "NO BATCH meanwhile") +
                   (back ? buf : "; NOT reconnected") + (answered ? "; answer " + answer : "; NO ANSWER");
    row.pass = batches && back && answered && agent_->running();
    rows_.push_back(row);
    EXPECT_TRUE(row.pass) << row.observed << "\n" << agent_->err();
  }
  StopAndCheck();
}

// The OTLP collector refuses connections or accepts and never answers:
// batches go on, and a stop stays inside the unit's TimeoutStopSec.
TEST_F(FaultMatrixNetwork, CollectorDownOrHanging) {
  SilentListener hanging;
  ASSERT_NE(hanging.port(), 0);
  const std::vector<std::pair<std::string, std::string>> collectors = {
      {"collector down (connection refused)", "https://127.0.0.1:9"},
      {"collector hangs (accepts, never answers)", "https://127.0.0.1:" + std::to_string(hanging.port())},
  };
  for (auto& [name, endpoint] : collectors) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fake_->Reset());
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", tn::kChronyV4}}})}});
    Script({{"GetServers", {{"default", {{"delayMs", 200}}}}}});
    StartAgent({"monitor", "--no-ipv6"}, IsolateDefaults,
               {{"OTEL_TRACES_EXPORTER", std::nullopt},
                {"OTEL_LOGS_EXPORTER", std::nullopt},
                {"OTEL_EXPORTER_OTLP_ENDPOINT", endpoint},
                {"OTEL_EXPORTER_OTLP_PROTOCOL", std::nullopt},
                {"OTEL_EXPORTER_OTLP_TIMEOUT", "600000"}});
    auto accepted = [&] {
      int n = 0;
      for (auto& c : Calls("SubmitResults")) n += Accepted(c);
      return n;
    };
    const bool going = Eventually([&] { return accepted() >= 3; }, 90s);
    auto [r, took] = Terminate();
    Row row{name, "batches go on; status 0 within TimeoutStopSec of SIGTERM", "", false};
    row.observed = std::to_string(accepted()) + " batches accepted; " + r.Describe() + " after " +
                   std::to_string(took.count()) + " ms";
    row.pass = going && r.exit_code == 0 && took < UnitStopTimeout();
    rows_.push_back(row);
    EXPECT_TRUE(row.pass) << row.observed << "\n" << r.err;
  }
}

// The fields of /proc/PID/stat after the command name: state, ppid, ...
std::vector<std::string> ProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// True while `pid` runs (a zombie counts as gone).
bool Alive(pid_t pid) {
  auto stat = ProcStat(pid);
  return !stat.empty() && stat[0] != "Z";
}

// The running children of `pid` named `comm`.
std::vector<pid_t> Children(pid_t pid, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t child = std::stoi(name);
    auto stat = ProcStat(child);
    if (stat.size() > 1 && stat[1] == std::to_string(pid) && Alive(child) && Comm(child) == comm) out.push_back(child);
  }
  return out;
}

// SIGTERM while a traceroute runs (to an address behind the second router
// that nobody has, so each probe waits) and while an MQTT request measures a
// silent server: status 0 within the unit's TimeoutStopSec, no child left, the state
// directory whole.
TEST_F(FaultMatrixNetwork, TerminationDuringATracerouteAndAnMqttRequest) {
  // traceroute
  {
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.83"}, {"trace", true}}})}});
    StartAgent({"monitor", "--no-ipv6"});
    std::vector<pid_t> tracers;
    const bool reached = Eventually([&] { return !(tracers = Children(agent_->pid(), "traceroute")).empty(); }, 60s);
    auto [r, took] = Terminate();
    bool left = false;
    for (pid_t t : tracers) left = left || (Alive(t) && Comm(t) == "traceroute");
    const std::string state = StateIntact();
    Row row{"SIGTERM during a traceroute", "status 0 within TimeoutStopSec, no traceroute left, state whole", "", false};
    row.observed = (reached ? "" : "PHASE NOT REACHED; ") + r.Describe() + " after " + std::to_string(took.count()) +
                   " ms" + (left ? "; TRACEROUTE LEFT RUNNING" : "") + (state.empty() ? "" : "; " + state);
    row.pass = reached && r.exit_code == 0 && took < UnitStopTimeout() && !left && state.empty();
    rows_.push_back(row);
    EXPECT_TRUE(row.pass) << row.observed << "\n" << r.err;
  }
  // MQTT request
  auto broker = StartBroker();
  if (!broker) GTEST_SKIP() << "mosquitto not installed";
  ASSERT_TRUE(fake_->Reset());
  UseBroker(*broker);
  Monitor({{"samples", 1}, {"servers", json::array({{{"ip", tn::kChronyV4}}})}});
  Script({{"GetServers", {{"default", {{"delayMs", 200}}}}}});
  StartAgent({"monitor", "--no-ipv6"});
  ASSERT_TRUE(agent_->WaitForStderr("mqtt connection up", 60s)) << agent_->err();
  ASSERT_TRUE(RequestNTP(*broker, tn::kSilentV4, "/test/answers/term"));
  const bool reached = agent_->WaitForStderr("msg=\"mqtt check ntp\"", 20s);
  auto [r, took] = Terminate();
  const std::string state = StateIntact();
  Row row{"SIGTERM during an MQTT request", "status 0 within TimeoutStopSec, state whole", "", false};
  row.observed = (reached ? "" : "PHASE NOT REACHED; ") + r.Describe() + " after " + std::to_string(took.count()) +
                 " ms" + (state.empty() ? "" : "; " + state);
  row.pass = reached && r.exit_code == 0 && took < UnitStopTimeout() && state.empty();
  rows_.push_back(row);
  EXPECT_TRUE(row.pass) << row.observed << "\n" << r.err;
}

}  // namespace
