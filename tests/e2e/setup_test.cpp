// `quorvel-agent setup` as a real process against the fake central service
// (fakeservice/, Node), which listens on 127.0.0.1 and ::1 with the same
// port. The agent reaches it as api.test.quorvel.example, a name that
// resolves to both addresses inside the agent's own mount namespace (a
// private /etc/hosts bound over the machine's, and an empty /etc/default so
// the machine's defaults file is never read), and trusts the test root
// through SSL_CERT_FILE. So the two registration requests really arrive over
// IPv4 and over IPv6, and the fake records which.
//
// Each test gets a fresh fake service and state directory. Needs root (for
// the mount namespace), the test PKI and the fake service's node modules;
// skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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


using namespace std::chrono_literals;
using json = nlohmann::json;
using ::quorvel::testing::Subprocess;
using ::quorvel::testing::SubprocessOptions;
using ::quorvel::testing::SubprocessResult;
namespace fs = std::filesystem;

// The same name goes into the bound hosts file and into API_HOST. Both must agree, or the agent
// would look up a name that the private hosts file does not list.
constexpr char kApiHostName[] = "api.test.quorvel.example";
constexpr char kApiKey[] = "e2esetup0123456789abcdef01234567";
// Everything the agent prints before the URL. UrlBlock adds the URL and the closing blank line,
// and the tests compare the result with the whole of standard output, so a change of one character
// in the agent's text shows up here.
constexpr char kUrlBlockStart[] = "\nPlease visit the following URL to complete the monitor registration:\n\n\t";

// Returns an empty string for a file that is missing or can't be read, since nothing is then
// copied into the stream. StoredKey relies on that. Copying the stream instead of asking for the
// file size also makes it work for /proc files, which report a size of zero.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The hosts file bound over /etc/hosts in the agent's namespace. A plain C
// string, because the child only makes system calls between fork and exec.
char g_hosts_file[256];

// Runs in the child through child_setup in AgentOptions. Each step returns its own non-zero code,
// so a failure tells which call went wrong. The order matters: the namespace has to be separate
// before anything is mounted, or the mounts would change the machine itself.
int IsolateNamesAndDefaults() {
  if (unshare(CLONE_NEWNS) != 0) return 1;
  // A new mount namespace keeps the propagation type of the mounts it copies. Where / is shared,
  // the two mounts below would spread back to the machine, so the whole tree is made private
  // first.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
  if (mount(g_hosts_file, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 3;
  if (mount("tmpfs", "/etc/default", "tmpfs", 0, "mode=0755,size=1m") != 0) return 4;
  return 0;
}

class SetupE2E : public quorvel::testing::AgentTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the agent runs in its own mount namespace with a private /etc/hosts";
    SetUpAgent({.name = "e2e-setup", .api_key = kApiKey, .store_key = false});
    if (IsSkipped() || HasFatalFailure()) return;
    std::string hosts = dir_ + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 " << kApiHostName << "\n::1 " << kApiHostName << "\n";
    ASSERT_LT(hosts.size(), sizeof g_hosts_file);
    snprintf(g_hosts_file, sizeof g_hosts_file, "%s", hosts.c_str());

    // The command must be part of this build; an unwired frame says so.
    SubprocessResult probe = RunAgent({"--no-ipv4", "--no-ipv6", "setup"}, 20s);
    if (probe.err.find("not available in this build") != std::string::npos) {
      GTEST_SKIP() << "the setup command is not wired into this build";
    }
    ASSERT_EQ(probe.exit_code, 0) << probe.Describe() << "\n" << probe.err;
    ASSERT_NE(probe.err.find("registration for both IP versions disabled"), std::string::npos) << probe.err;
    ASSERT_TRUE(Calls().empty());
  }

  std::string StoredKey() const {
    json state = json::parse(ReadFile(StateFile()), nullptr, false);
    if (!state.is_object() || !state.contains("API")) return "";
    return state["API"].value("APIKey", "");
  }
  void StoreKey(const std::string& key) { quorvel::testing::WriteStoredKey(StateDir(), key); }

  // Sets how the fake answers registrations that have no scripted answer. acceptAfter is the
  // number of pending answers before the accepted one, so 2 means pending, pending, accepted:
  // three requests. A failed assertion in this helper ends only the helper, not the calling test.
  void Registration(const json& settings) {
    auto r = fake_->Monitor({{"registration", settings}});
    ASSERT_TRUE(r && r->is_object());
  }
  // Queues answers by method name, used one per request in the order given. When the list is used
  // up, the fake goes back to its ordinary behaviour, which lets a test script one odd answer and
  // have the next request accepted.
  void Script(const json& script) {
    auto r = fake_->Script(script);
    ASSERT_TRUE(r && r->is_object()) << script.dump();
  }
  std::vector<json> Calls(const std::string& method = "registration") {
    return fake_->Calls(method);
  }

  SubprocessOptions AgentOptions(std::vector<std::string> args) const {
    SubprocessOptions o = AgentTest::AgentOptions(std::move(args));
    o.env_changes = quorvel::testing::WithEnv(
        std::move(o.env_changes),
        {
            // The API by a name that the agent's private hosts file maps to loopback.
            {"API_HOST", std::string("https://") + kApiHostName + ":" + std::to_string(fake_->api_port())},
        });
    o.child_setup = IsolateNamesAndDefaults;
    return o;
  }
  void StartAgent(std::vector<std::string> args) { AgentTest::StartAgent(AgentOptions(std::move(args))); }
  SubprocessResult RunAgent(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    StartAgent(std::move(args));
    if (!agent_) return {};
    return agent_->Wait(limit);
  }

  // Builds the expected output from the URL the fake recorded in its own answer. The call must
  // contain a response object, because reading a missing key of a const json value is undefined
  // behaviour.
  std::string UrlBlock(const json& call) const {
    return kUrlBlockStart + call["response"].value("URL", "") + "\n\n";
  }
};

TEST_F(SetupE2E, RegistersOverIPv4AndIPv6ThenShowsTheURLAndStoresTheKey) {
  // Pending twice (URL from the first answer on), accepted on the third.
  Registration({{"urlAfter", 0}, {"acceptAfter", 2}});
  StartAgent({"--debug", "setup", "--hostname", "mon-e2e.example", "-a", "acct 7"});
  ASSERT_TRUE(agent_->WaitForStdout("\n\n", 20s)) << agent_->err();
  // The block appears once the second protocol has answered, before the
  // third request (which follows 5 s later).
  std::vector<json> at_block = Calls();
  SubprocessResult r = agent_->Wait(30s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_EQ(at_block.size(), 2u);

  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 3u) << r.err;
  EXPECT_NE(calls[0]["remoteFamily"], calls[1]["remoteFamily"]) << "both requests over " << calls[0]["remoteFamily"];
  EXPECT_EQ(r.out, UrlBlock(calls[0]));
  const std::string id = calls[0]["headers"].value("registration-id", "");
  EXPECT_EQ(id.size(), 26u);
  for (const json& c : calls) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["httpMethod"], "POST");
    EXPECT_EQ(c["headers"].value("registration-id", ""), id);
    EXPECT_EQ(c["headers"].value("accept", ""), "application/json, text/plain");
    EXPECT_EQ(c["headers"].value("user-agent", "").rfind("quorvel-agent/", 0), 0u);
    EXPECT_EQ(c["headers"].value("content-type", ""), "application/x-www-form-urlencoded");
    EXPECT_FALSE(c["headers"].contains("authorization"));
    EXPECT_EQ(c["body"], "a=acct+7&hostname=mon-e2e.example");
  }
  EXPECT_EQ(calls[2]["registrationState"], "accepted");

  EXPECT_EQ(StoredKey(), kApiKey);
  struct stat st {};
  ASSERT_EQ(stat(StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "state.json is readable by others";
  // The debug log shows the accepted answer, but never the key itself.
  EXPECT_NE(r.err.find("msg=\"registration response\""), std::string::npos);
  EXPECT_NE(r.err.find("Status\\\":\\\"accepted"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kApiKey), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quorvel-agent monitor -e test --state-dir '" + StateDir() + "'"), std::string::npos);
}

TEST_F(SetupE2E, OneProtocolWantedUsesOnlyThatOneAndShowsTheURLAfterTheFirstAnswer) {
  for (const auto& [flag, family] : {std::pair<std::string, std::string>{"--no-ipv6", "v4"}, {"--no-ipv4", "v6"}}) {
    SCOPED_TRACE(flag);
    // The reset clears the requests of the previous pass, so the counts below start from zero, and
    // the registration settings are sent again after it. The state directory is not cleared: the
    // second pass starts with the key that the first one stored.
    fake_->Control("POST", "/control/reset");
    Registration({{"urlAfter", 0}, {"acceptAfter", 1}});
    StartAgent({flag, "setup"});
    ASSERT_TRUE(agent_->WaitForStdout("\n\n", 20s)) << agent_->err();
    EXPECT_EQ(Calls().size(), 1u);  // shown after the first answer
    SubprocessResult r = agent_->Wait(30s);
    ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
    std::vector<json> calls = Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const json& c : calls) EXPECT_EQ(c["remoteFamily"], family);
    EXPECT_EQ(r.out, UrlBlock(calls[0]));
    EXPECT_EQ(StoredKey(), kApiKey);
  }
}

TEST_F(SetupE2E, AServiceThatNeverSendsAURLIsPolledUntilItAccepts) {
  // Answers one to four are pending and the fifth is accepted, which gives the five requests and
  // the four pauses checked below.
  Registration({{"url", ""}, {"acceptAfter", 4}});
  auto start = std::chrono::steady_clock::now();
  SubprocessResult r = RunAgent({"setup"}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_EQ(Calls().size(), 5u);
  EXPECT_EQ(r.out, "");  // no URL, no block
  EXPECT_EQ(StoredKey(), kApiKey);
  // Four 200 ms pauses, none of the 5 s ones (generous bound, not a timing test).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SetupE2E, AServerErrorIsRetriedAfterTenSeconds) {
  Registration({{"acceptAfter", 0}});
  // The 503 takes the place of the first answer only. With one IP version and acceptAfter 0, the
  // retry is accepted at once, so exactly two requests are expected, and the 40 s limit leaves
  // room for the ten second wait.
  Script({{"registration", json::array({{{"httpStatus", 503}, {"body", "maintenance"}}})}});
  SubprocessResult r = RunAgent({"--no-ipv6", "setup"}, 40s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["status"], 503);
  EXPECT_EQ(calls[1]["registrationState"], "accepted");
  EXPECT_NE(r.err.find("msg=\"server error\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("maintenance"), std::string::npos);
  EXPECT_EQ(r.out.find("maintenance"), std::string::npos);  // not shown as a message
  EXPECT_EQ(StoredKey(), kApiKey);
}

TEST_F(SetupE2E, AnswersAreHandledByTheirMediaType) {
  // out must match standard output exactly, while err needs only to occur somewhere in standard
  // error. An empty err means that standard error is not checked.
  struct Case {
    const char* name;
    json action;
    int exit_code;
    std::string out;
    std::string err;  // expected in standard error
  };
  // The text bodies have no newline at the end but the expected output does, as the agent adds it.
  // "Text/Plain" checks that case doesn't matter, and the parameter "charset" without a value
  // makes the whole header invalid, although the type before it is JSON.
  const std::vector<Case> cases = {
      {"text/plain is printed",
       {{"httpStatus", 200}, {"contentType", "text/plain; charset=utf-8"}, {"body", "Registrations are closed"}},
       0, "Registrations are closed\n", ""},
      {"text/plain of a 4xx is printed",
       {{"httpStatus", 403}, {"contentType", "Text/Plain"}, {"body", "Account suspended"}}, 0,
       "Account suspended\n", ""},
      {"JSON with a charset",
       {{"httpStatus", 200}, {"contentType", "application/json; charset=utf-8"}, {"body", {{"Status", "completed"}}}},
       0, "", "registration was marked as completed"},
      {"unparsable Content-Type",
       {{"httpStatus", 200}, {"contentType", "application/json; charset"}, {"body", {{"Status", "completed"}}}},
       1, "", "quorvel-agent: error: unexpected content type: application/json; charset"},
      {"HTML", {{"httpStatus", 200}, {"contentType", "text/html"}, {"body", "<h1>bad</h1>"}}, 1, "",
       "quorvel-agent: error: unexpected content type: text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Control("POST", "/control/reset");
    Script({{"registration", json::array({c.action})}});
    SubprocessResult r = RunAgent({"setup"}, 20s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe() << "\n" << r.err;
    EXPECT_EQ(r.out, c.out);
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Both IP versions are enabled, so a single request shows that each of these answers ends the
    // setup: no second protocol, no retry.
    EXPECT_EQ(Calls().size(), 1u);
    EXPECT_EQ(StoredKey(), "");
  }
}

TEST_F(SetupE2E, AcceptedWithACapitalIsStillPending) {
  // The scripted answer comes first, then this setting accepts the next request. If the status
  // were compared without regard to case, there would be one request and the wrong token would be
  // stored.
  Registration({{"acceptAfter", 0}});
  Script({{"registration",
           json::array({{{"response", {{"Status", "Accepted"}, {"APIToken", "not-the-real-key"}}}}})}});
  SubprocessResult r = RunAgent({"--no-ipv6", "setup"}, 20s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(StoredKey(), kApiKey);
}

TEST_F(SetupE2E, AcceptedWithoutATokenSucceedsAndStoresNothing) {
  Script({{"registration", json::array({{{"response", {{"URL", ""}, {"Status", "accepted"}}}}})}});
  SubprocessResult r = RunAgent({"setup"}, 20s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("level=ERROR msg=\"no API token provided\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("API key stored successfully"), std::string::npos);
  EXPECT_EQ(StoredKey(), "");
}

TEST_F(SetupE2E, AStoredKeyIsReportedAndSentAsAuthorization) {
  StoreKey(kApiKey);
  Registration({{"acceptAfter", 1}});
  SubprocessResult r = RunAgent({"setup"}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("msg=\"API key already set\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"IPv4 address already set\" env=test addr=198.51.100.1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("msg=\"IPv6 address already set\" env=test addr=2001:db8:1::1"), std::string::npos) << r.err;
  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const json& c : calls) EXPECT_EQ(c["headers"].value("authorization", ""), std::string("Bearer ") + kApiKey);
}

TEST_F(SetupE2E, AKeyTheServiceRejectsIsWarnedAboutAndStillSent) {
  // The report's fetch (with a certificate request) is refused; the
  // registration still runs and carries the stored key, so the service can
  // tie the new registration to the monitor the key belonged to.
  StoreKey("old-key-0000");
  Registration({{"acceptAfter", 1}});
  Script({{"config", json::array({{{"httpStatus", 401},
                                   {"contentType", "application/json"},
                                   {"body", {{"error", "unauthorized"}}}}})}});
  SubprocessResult r = RunAgent({"setup"}, 30s);
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  EXPECT_NE(r.err.find("msg=\"API key already set\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("level=WARN msg=\"API key is invalid or unauthorized, continuing with setup\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("IPv4 address"), std::string::npos);  // the report ended there
  std::vector<json> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const json& c : calls) EXPECT_EQ(c["headers"].value("authorization", ""), "Bearer old-key-0000");
  EXPECT_EQ(StoredKey(), kApiKey);
}

// A setup storing a new key while another agent process (a `monitor
// --once`, whose start fetches the configuration) waits for a slow config
// answer: that agent's save afterwards keeps the new key instead of putting
// back the one it had read. (`check` reads no state at all.)
TEST_F(SetupE2E, AKeyStoredWhileAnotherAgentWaitsForItsConfigIsKept) {
  // The monitor's local clock check asks the test network's reference
  // servers; without them it waits minutes before the batch.
  QUORVEL_REQUIRE_TESTNET();
  constexpr char kNewKey[] = "e2enewkey0123456789abcdef0123456";
  StoreKey(kApiKey);
  Script({{"config", json::array({{{"delayMs", 6000},
                                   {"response", {{"name", "mon-slow"},
                                                 {"tls_name", "mon-slow.test.mon.quorvel.example"},
                                                 {"ipv4", {{"status", "active"}, {"ip", "198.51.100.7"}}}}}}})}});
  auto slow = Subprocess::Start(AgentOptions({"--no-ipv6", "monitor", "--once"}));
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  ASSERT_TRUE(quorvel::testing::Eventually([&] { return !Calls("config").empty(); }, 20s, 50ms))
      << "the first agent never asked for its config";

  // Meanwhile the service hands out a new key, and setup stores it.
  fake_->Monitor({{"apiKey", kNewKey}});
  Registration({{"urlAfter", 0}, {"acceptAfter", 0}});
  SubprocessResult setup = RunAgent({"--no-ipv6", "setup"}, 30s);
  ASSERT_EQ(setup.exit_code, 0) << setup.Describe() << "\n" << setup.err;
  ASSERT_EQ(StoredKey(), kNewKey);

  SubprocessResult first = (*slow)->Wait(30s);
  quorvel::testing::ExpectNoSanitizerReport(first.err);
  EXPECT_EQ(first.exit_code, 0) << first.Describe() << "\n" << first.err;
  EXPECT_EQ(StoredKey(), kNewKey) << ReadFile(StateFile());
  // It saw the new key on disk when it saved its own fetch, and kept it
  // (its later fetches replace the slow answer's monitor data).
  EXPECT_NE(first.err.find("state file changed by another process, keeping its newer values"), std::string::npos)
      << first.err;
  EXPECT_EQ(first.err.find(kNewKey), std::string::npos);
}


TEST_F(SetupE2E, SigintWhilePollingAbortsTheSetup) {
  StoreKey(kApiKey);
  Registration({{"acceptAfter", -1}});
  StartAgent({"setup"});
  ASSERT_TRUE(agent_->WaitForStdout("\n\n", 20s)) << agent_->err();
  // The key never appears in the process's arguments or environment.
  for (const char* what : {"cmdline", "environ"}) {
    std::string text = ReadFile("/proc/" + std::to_string(agent_->pid()) + "/" + what);
    EXPECT_FALSE(text.empty()) << what;
    EXPECT_EQ(text.find(kApiKey), std::string::npos) << what;
  }
  std::this_thread::sleep_for(300ms);  // into the 5 s poll wait
  EXPECT_FALSE(agent_->Signal(SIGINT));
  SubprocessResult r = agent_->Wait(10s);
  EXPECT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("quorvel-agent: error: setup aborted"), std::string::npos) << r.err;
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(StoredKey(), kApiKey);  // untouched
}

TEST_F(SetupE2E, AfterSetupTheMonitorRunsWithTheStoredKey) {
  QUORVEL_REQUIRE_TESTNET();
  Registration({{"acceptAfter", 1}});
  SubprocessResult setup = RunAgent({"setup"}, 30s);
  ASSERT_EQ(setup.exit_code, 0) << setup.Describe() << "\n" << setup.err;
  ASSERT_EQ(StoredKey(), kApiKey);

  // Gives the monitor one IPv4 and one IPv6 server to check, which is where the two result
  // submissions expected below come from.
  fake_->Control("POST", "/control/monitor",
          {{"servers", json::array({{{"ip", quorvel::testing::kChronyV4}}, {{"ip", quorvel::testing::kChronyV6}}})}});
  SubprocessResult r = RunAgent({"monitor", "--once"}, 90s);
  if (r.err.find("monitor: not available in this build") != std::string::npos) {
    GTEST_SKIP() << "the monitor command is not wired into this build";
  }
  ASSERT_EQ(r.exit_code, 0) << r.Describe() << "\n" << r.err;
  std::vector<json> config = Calls("config");
  ASSERT_FALSE(config.empty());
  // The log is not reset after the setup, so this covers each config request recorded since the
  // test began, not just those of the monitor run.
  for (const json& c : config) EXPECT_EQ(c["headers"].value("authorization", ""), std::string("Bearer ") + kApiKey);
  std::vector<json> submits = Calls("SubmitResults");
  EXPECT_EQ(submits.size(), 2u) << r.err;
  for (const json& s : submits) EXPECT_EQ(s["headers"].value("authorization", ""), std::string("Bearer ") + kApiKey);
}

}  // namespace
