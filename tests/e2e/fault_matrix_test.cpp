// The service-fault groups of the fault matrix (tests/e2e/fault_matrix.h):
// faults per call, slow answers, TLS failures, the service down and back,
// termination in each phase, the state directory and the start-up
// configuration.
#include "e2e/fault_matrix.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace ::quorvel::e2e;

TEST_F(FaultMatrix, GetServersFaults) {
  StartLoopingAgent();
  auto expected = ExpectedErrors("getting server list");
  for (auto& [name, action] : CommonFaults()) RunCase({"GetServers: " + name, "GetServers", action, expected[name]});
  // Processed (a batch handed out), then reset twice: the logged retry and
  // its failure; the agent never saw the batch.
  RunCase({"GetServers: reset after processing, twice", "GetServers", json::array({{{"reset", true}}, {{"reset", true}}}),
           expected["reset after processing"]});
  RunCase({"GetServers: hang", "GetServers", {{"hang", true}}, expected["hang"], 40s});
  StopAndCheck();
}

TEST_F(FaultMatrix, SubmitResultsFaults) {
  StartLoopingAgent();
  auto expected = ExpectedErrors("SubmitResults");
  for (auto& [name, action] : CommonFaults())
    RunCase({"SubmitResults: " + name, "SubmitResults", action, expected[name]});
  // The service holds the batch from both departures (the first and the
  // pool flusher's logged retry); the agent logs the failure.
  RunCase({"SubmitResults: reset after processing, twice", "SubmitResults",
           json::array({{{"reset", true}}, {{"reset", true}}}), expected["reset after processing"]});
  RunCase({"SubmitResults: hang after processing", "SubmitResults", {{"hang", true}, {"process", true}},
           expected["hang"], 40s});
  StopAndCheck();
}

// Answers that start and never finish: the whole request's 30 s bound ends
// them. A group of its own, so that it runs beside the others.
TEST_F(FaultMatrix, SlowAnswers) {
  StartLoopingAgent();
  // About 70 bytes at one a second.
  RunCase({"GetServers: one byte a second", "GetServers", {{"trickleMs", 1000}}, "getting server list", 60s});
  RunCase({"SubmitResults: headers then silence (processed)", "SubmitResults", {{"stall", true}}, "SubmitResults",
           60s});
  StopAndCheck();
}

// The server's certificate fails the agent's verification for a while
// (whichever call meets it first), then is good again.
TEST_F(FaultMatrix, TLSFailuresAndTheServiceDownForAWhile) {
  StartLoopingAgent();
  struct Outage {
    std::string name, expected;
    json down, up;
  };
  const std::vector<Outage> outages = {
      {"TLS: expired server certificate", "certificate",
       {{"rpc", "server-expired"}, {"closeConnections", true}}, {{"rpc", "server"}}},
      {"TLS: server certificate from another root", "certificate",
       {{"rpc", "server-otherroot"}, {"closeConnections", true}}, {{"rpc", "server"}}},
      {"service down (connection refused), back", "onnect", json(), json()},
  };
  for (auto& o : outages) {
    SCOPED_TRACE(o.name);
    Row row{o.name, "two failed attempts with \"" + o.expected + "\", then a batch accepted", "", false};
    const size_t log_mark = agent_->err().size();
    const auto start = Clock::now();
    const bool listen = o.down.is_null();
    ASSERT_TRUE(listen ? fake_->Control("POST", "/control/listen", {{"rpc", false}})
                       : fake_->Control("POST", "/control/tls", o.down));
    // Two failed batch attempts: the agent is in its backoff, not stuck.
    auto failures = [&] { return Lines(agent_->err().substr(log_mark), {"level=ERROR", "msg=\"batch processing\""}); };
    const bool failed_twice = Eventually([&] { return failures().size() >= 2; }, 40s);
    const int seq_mark = LastSeq();
    ASSERT_TRUE(listen ? fake_->Control("POST", "/control/listen", {{"rpc", true}})
                       : fake_->Control("POST", "/control/tls", o.up));
    const bool recovered = Eventually([&] { return AcceptedSince(seq_mark); }, 40s);
    auto errs = failures();
    std::string err = errs.empty() ? "(no error logged)" : ErrOf(errs.front());
    char buf[64];
    std::snprintf(buf, sizeof buf, "; %zu failures; %s in %.1f s", errs.size(), recovered ? "recovered" : "NOT recovered",
                  std::chrono::duration<double>(Clock::now() - start).count());
    row.observed = Short(err) + buf;
    row.pass = failed_twice && recovered && agent_->running() && err.find(o.expected) != std::string::npos;
    rows_.push_back(row);
    EXPECT_TRUE(failed_twice) << agent_->err().substr(log_mark);
    EXPECT_TRUE(recovered) << agent_->err().substr(log_mark);
    EXPECT_NE(err.find(o.expected), std::string::npos) << err;
  }
  StopAndCheck();
}

// A stop in each phase of the loop ends the agent with status 0: at once
// while it waits, and within the stop's grace (8 s for the batch's request
// and checks, 8 s more for its submission, inside the unit's 30 s stop
// time-out) while a batch is under way, whose measured results are then
// submitted once.
TEST_F(FaultMatrix, TerminationInEachPhase) {
  struct Phase {
    std::string name;
    std::function<void()> arrange;
    std::function<bool()> reached;
    std::chrono::milliseconds bound = 5s;
  };
  auto hanging_call = [&](const std::string& method) {
    return [&, method] {
      for (auto& c : Calls(method))
        if (c["status"] == "hang") return true;
      return false;
    };
  };
  const std::vector<Phase> phases = {
      {"SIGTERM in the readiness wait",
       [&] { Monitor({{"ipv4", {{"status", "pending"}}}}); },
       [&] { return agent_->err().find("protocol not active, waiting for activation") != std::string::npos; }},
      {"SIGTERM in the local clock check",
       // Silent reference servers: the check waits for their time-outs.
       [&] { Monitor({{"baseChecks", {{"v4", {"198.51.100.28", "198.51.100.29"}}}}}); },
       [&] { return agent_->err().find("setting up localok.NewLocalOK") != std::string::npos; }},
      {"SIGTERM while GetServers hangs",
       [&] { Script({{"GetServers", json::array({{{"hang", true}}})}}); },
       hanging_call("GetServers"), 20s},
      {"SIGTERM in a batch (measuring)",
       [&] { Monitor({{"samples", 3}, {"servers", json::array({{{"ip", "198.51.100.10"}}, {{"ip", "198.51.100.28"}}})}}); },
       [&] { return agent_->err().find("msg=processing") != std::string::npos; }, 20s},
      {"SIGTERM while SubmitResults hangs",
       [&] { Script({{"SubmitResults", json::array({{{"hang", true}, {"process", true}}})}}); },
       hanging_call("SubmitResults"), 20s},
  };
  for (auto& p : phases) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(fake_->Reset());
    WriteState(json{{"API", {{"APIKey", kApiKey}}}}.dump(2));
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
    p.arrange();
    StartAgent({"monitor", "--no-ipv6"});
    const bool reached = Eventually(p.reached, 60s);
    auto [r, took] = Terminate();
    Row row{p.name,
            "status 0 within " + std::to_string(p.bound.count() / 1000) + " s, at most one submission", "", false};
    int submits = 0;
    for (auto& c : Calls("SubmitResults")) submits += c["request"].is_object();
    row.observed = (reached ? "" : "PHASE NOT REACHED; ") + r.Describe() + " after " + std::to_string(took.count()) +
                   " ms; " + std::to_string(submits) + " submissions";
    row.pass = reached && r.exit_code == 0 && took < p.bound && submits <= 1;
    rows_.push_back(row);
    EXPECT_TRUE(reached) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
    EXPECT_LT(took, p.bound) << r.err;
    EXPECT_LE(submits, 1);
  }
}

}  // namespace

namespace {

// Runs in the agent's child: IsolateDefaults, then the state directory
// bind-mounted read-only over itself (root ignores permission bits, a
// read-only mount it cannot).
std::function<int()> ReadOnlyStateDir(const std::string& dir) {
  return [dir] {
    if (int rc = IsolateDefaults()) return rc;
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return 1;
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 1;
    return 0;
  };
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The state directory in a bad way at start-up: the agent never crashes,
// never replaces an unreadable file, and never writes through a planted link.
TEST_F(FaultMatrix, StateDirectoryFaults) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for the read-only mount";
  Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
  const std::string good = json{{"API", {{"APIKey", kApiKey}}}}.dump(2);

  struct StateCase {
    std::string name, expected;
    std::function<void()> arrange;
    std::function<std::string(const SubprocessResult&)> check;  // empty: as expected
    bool read_only = false;
  };
  const std::string target = dir_ + "/elsewhere.json";
  const std::vector<StateCase> cases = {
      {"garbage state.json", "exit 1 with a clear error, the file left as it was",
       [&] { WriteState("{\"API\": {\"APIKey\": \"" + std::string(kApiKey) + "\"\x01 garbage"); },
       [&](const SubprocessResult& r) -> std::string {
         if (!r.exited || r.exit_code != 1) return "ended with " + r.Describe();
         if (r.err.find("state file") == std::string::npos) return "no error about the state file";
         if (ReadFile(StateFile()).find("garbage") == std::string::npos) return "the file was replaced";
         return "";
       }},
      {"symlink planted at state.json", "runs; the link's target never written",
       [&] {
         std::ofstream(target) << good;
         fs::remove(StateFile());
         fs::create_symlink(target, StateFile());
       },
       [&](const SubprocessResult& r) -> std::string {
         if (!r.exited || r.exit_code != 0) return "ended with " + r.Describe();
         if (ReadFile(target) != good) return "the link's target was written";
         return "";
       }},
      // The first save (monitor data and certificate) cannot happen: the
      // start fails loudly, and the stored key stays.
      {"read-only state directory", "exit 78 naming the failed write, state.json kept",
       [&] { WriteState(good); },
       [&](const SubprocessResult& r) -> std::string {
         // A read-only directory is a configuration fault no restart mends.
         if (!r.exited || r.exit_code != 78) return "ended with " + r.Describe();
         if (r.err.find("ead-only file system") == std::string::npos) return "no error about the failed write";
         if (r.err.find("make the file system holding") == std::string::npos) return "no advice for a read-only mount";
         if (ReadFile(StateFile()) != good) return "state.json changed";
         return "";
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->Reset());
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
    c.arrange();
    StartAgent({"monitor", "--once", "--no-ipv6"},
               c.read_only ? ReadOnlyStateDir(dir_ + "/state/test") : std::function<int()>(IsolateDefaults));
    SubprocessResult r = agent_->Wait(60s);
    int accepted = 0;
    for (auto& call : Calls("SubmitResults")) accepted += Accepted(call);
    const std::string problem = c.check(r);
    Row row{"state: " + c.name, c.expected, "", problem.empty()};
    auto errors = Lines(r.err, {"quorvel-agent: error:"});
    if (errors.empty()) errors = Lines(r.err, {"level=ERROR"});
    row.observed = (problem.empty() ? "" : problem + "; ") + r.Describe() + ", " + std::to_string(accepted) +
                   " batches accepted; state.json now " +
                   (fs::is_symlink(StateFile()) ? "a link" : fs::is_regular_file(StateFile()) ? "a file" : "missing") +
                   (errors.empty() ? "" : "; " + errors.front().substr(0, 120));
    rows_.push_back(row);
    EXPECT_EQ(problem, "") << r.err;
    fs::remove(StateFile());
    WriteState(good);
  }
}

// The start-up's configuration: the first GetConfig fails once and the
// agent retries it (10 s later) and then measures. A failed HTTP config fetch
// while the state is first loaded ends the start with status 1 and the
// error, so that the service manager starts it again (the unit waits 30 s).
TEST_F(FaultMatrix, StartUpConfigurationFaults) {
  struct StartCase {
    std::string name, endpoint, expected;
    json queue;
    bool exits = false;
    // A valid pair in the state directory: the fetch is a plain one, not
    // the certificate request of a first start.
    bool with_certificate = false;
  };
  const std::vector<StartCase> cases = {
      {"GetConfig: Connect unavailable at start", "GetConfig", "config unavailable",
       json::array({{{"connectError", "unavailable"}, {"message", "config unavailable"}}})},
      {"GetConfig: truncated body at start", "GetConfig", "GetConfig", json::array({{{"truncate", 2}}})},
      {"GetConfig: Connect permission_denied at start", "GetConfig", "config refused",
       json::array({{{"connectError", "permission_denied"}, {"message", "config refused"}}})},
      {"GetConfig: garbage body at start", "GetConfig", "GetConfig", json::array({kGarbage})},
      {"GetConfig: body over the cap at start", "GetConfig", "GetConfig", json::array({kOverCap})},
      {"GetConfig: reset after processing at start", "GetConfig", "GetConfig", json::array({{{"reset", true}}, {{"reset", true}}})},
      {"certificate request: HTTP 500 at start", "config", "500", json::array({{{"httpStatus", 500}, {"body", "boom"}}}),
       true},
      {"certificate request: connection dropped at start", "config", "config",
       json::array({{{"drop", true}}, {{"drop", true}}}), true},
      {"config fetch: HTTP 503 at start", "config", "503", json::array({{{"httpStatus", 503}, {"body", ""}}}), true,
       true},
      {"config fetch: garbage JSON at start", "config", "config",
       json::array({{{"httpStatus", 200}, {"contentType", "application/json"}, {"body", "{\"name\": [1,"}}}), true, true},
      {"config fetch: connection dropped at start", "config", "config", json::array({{{"drop", true}}, {{"drop", true}}}),
       true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->Reset());
    WriteState(json{{"API", {{"APIKey", kApiKey}}}}.dump(2));
    fs::remove(dir_ + "/state/test/cert.pem");
    fs::remove(dir_ + "/state/test/key.pem");
    if (c.with_certificate) {
      const std::string pki = quorvel::testing::TestPkiDir();
      fs::copy_file(pki + "/client.pem", dir_ + "/state/test/cert.pem");
      fs::copy_file(pki + "/client.key", dir_ + "/state/test/key.pem");
      chmod((dir_ + "/state/test/key.pem").c_str(), 0600);
    }
    Monitor({{"samples", 1}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
    Script({{c.endpoint, c.queue}});
    const auto start = Clock::now();
    StartAgent({"monitor", "--no-ipv6"});
    const bool recovered = c.exits ? !Eventually([&] { return !agent_->running(); }, 40s)
                                   : Eventually([&] { return AcceptedSince(0); }, 40s);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    const bool running = agent_->running();
    auto [r, stop_took] = Terminate();
    auto lines = Lines(r.err, {c.expected});
    std::string seen;
    // A warning or an error naming the fault first; any log line else.
    for (auto& l : lines) {
      if (l.find("level=WARN") != std::string::npos || l.find("level=ERROR") != std::string::npos) {
        seen = l;
        break;
      }
    }
    for (auto& l : lines) {
      if (seen.empty() && l.find("level=") != std::string::npos) seen = l;
    }
    if (c.exits) {
      const bool told = !Lines(r.err, {"quorvel-agent: error:", c.expected}).empty();
      Row row{c.name, "exit 1 with the error (a restart by the unit), nothing submitted", "", false};
      // The faulted fetch asked for a certificate exactly when none was stored.
      auto fetches = Calls("config");
      const bool asked = !fetches.empty() && fetches.front()["query"].is_object() &&
                         fetches.front()["query"].value("request_certificate", "") == "true";
      row.observed = r.Describe() + (told ? "; " + Lines(r.err, {"quorvel-agent: error:"}).front().substr(0, 100)
                                          : "; no error printed") +
                     (asked ? "; certificate requested" : "; no certificate requested");
      row.pass = r.exited && r.exit_code == 1 && told && Calls("SubmitResults").empty() && asked != c.with_certificate;
      rows_.push_back(row);
      EXPECT_TRUE(row.pass) << r.err;
      continue;
    }
    Row row{c.name, "logged (\"" + c.expected + "\"), retried, then a batch accepted", "", false};
    char buf[64];
    std::snprintf(buf, sizeof buf, "; %s in %.1f s", recovered ? "accepted" : "NOTHING accepted", took);
    row.observed = (seen.empty() ? std::string("(not logged)") : Short(ErrOf(seen))) + buf +
                   (running ? "" : "; AGENT EXITED " + r.Describe());
    row.pass = recovered && running && !seen.empty() && r.exit_code == 0;
    rows_.push_back(row);
    EXPECT_TRUE(recovered) << r.err;
    EXPECT_TRUE(running) << r.err;
    EXPECT_FALSE(seen.empty()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
}
