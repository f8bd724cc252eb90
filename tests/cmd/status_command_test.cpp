// The `status` command over a state directory and a status file made here.
#include "cmd/status_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "service/status_file.h"
#include "support/temp_dir.h"
#include "support/testnet.h"

namespace quorvel::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves both as the command's current time and as the base of the times in the status file, so
// ages such as "12 s ago" come out exact.
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

// Lays out a state directory and a run directory under a temporary root. Register() and Monitor()
// fill one each, and Run() reads both back through the command, so a test leaves one out to show
// that part missing.
class StatusCommandTest : public ::testing::Test {
 protected:
  StatusCommandTest() {
    std::filesystem::create_directories(root_ + "/state/test");
    std::filesystem::create_directories(root_ + "/run");
  }

  // The stream closes at the end of the statement, so the bytes are written before the command
  // reads them. The directory has to exist already, and a failed write is not reported.
  void Write(const std::string& path, const std::string& bytes) { std::ofstream(root_ + "/" + path) << bytes; }

  // One protocol is active and the other pending, so a single report shows both forms. The key is
  // a string that the tests can search for in the output.
  void Register() {
    Write("state/test/state.json", R"({"API": {"APIKey": "secret-key-1234"},
      "Data": {"Name": "mon1", "TLSName": "mon1.test.mon.quorvel.example",
               "IPv4": {"Status": "active", "IP": "198.51.100.1"},
               "IPv6": {"Status": "pending", "IP": "2001:db8::1"}}})");
  }

  // The caller's pid decides whether the report says running or ended; the rest stays the same. A
  // failing ASSERT leaves only this helper, not the calling test.
  void Monitor(int64_t pid) {
    StatusFileContent c;
    c.pid = pid;
    c.env = "test";
    c.version = "9.9.9";
    c.updated = kNow - 3s;
    ProtocolStatus v4;
    v4.label = "v4";
    v4.state = "measuring";
    v4.clock_ok = true;
    v4.last_batch = kNow - 12s;
    v4.last_batch_results = 37;
    v4.last_submission = kNow - 12s;
    v4.batches_submitted = 5;
    c.run = {.phase = "running", .protocols = {v4}, .mqtt_connected = true, .mqtt_since = kNow - 2h};
    ASSERT_FALSE(WriteStatusFile(StatusFilePath(root_ + "/run", "test"), c));
  }

  // Expects success even when nothing is registered or running, since those are findings to report
  // and not errors.
  std::string Run(bool json = false) {
    std::string out;
    Error err = RunStatusCommand({"test", root_ + "/state", root_ + "/run", json, kNow,
                                  [&](const std::string& text) { out += text; }});
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  ::quorvel::testing::TempDir temp_{"statuscmd"};
  // Initialised from temp_, so it has to stay declared after it.
  std::string root_ = temp_.path();
};

TEST_F(StatusCommandTest, AnUnregisteredHostSaysWhatToDo) {
  const std::string out = Run();
  EXPECT_THAT(out, HasSubstr("environment:      test\n"));
  EXPECT_THAT(out, HasSubstr("registered:       no (run quorvel-agent setup)\n"));
  EXPECT_THAT(out, HasSubstr("certificate:      none yet\n"));
  EXPECT_THAT(out, HasSubstr("monitor:          not running (no status file in " + root_ + "/run)\n"));
}

// Checks the text and the JSON form against the same files.
TEST_F(StatusCommandTest, ARunningMonitorIsShownWithoutItsSecrets) {
  const std::string pki = quorvel::testing::TestPkiDir();
  if (pki.empty()) GTEST_SKIP() << "QUORVEL_TEST_PKI is not set";
  Register();
  std::filesystem::copy_file(pki + "/client.pem", root_ + "/state/test/cert.pem");
  std::filesystem::copy_file(pki + "/client.key", root_ + "/state/test/key.pem");
  // The test's own process is certain to be running, so its pid passes as a live monitor.
  Monitor(::getpid());

  const std::string out = Run();
  EXPECT_THAT(out, HasSubstr("registered:       yes (API key stored)\n"));
  EXPECT_THAT(out, HasSubstr("private key:      present\n"));
  // Stops within the year, because the full date depends on the certificate supplied.
  EXPECT_THAT(out, HasSubstr("certificate:      /O=Quorvel test/CN=mon1.test.mon.quorvel.example, expires 20"));
  EXPECT_THAT(out, HasSubstr("protocols:        v4 198.51.100.1 active (live); v6 2001:db8::1 pending\n"));
  EXPECT_THAT(out, HasSubstr("monitor:          running, pid " + std::to_string(::getpid())));
  // The file says only "running"; the more telling phase comes from the protocol's own state.
  EXPECT_THAT(out, HasSubstr("  phase:          measuring v4, last batch 12 s ago, 37 results\n"));
  EXPECT_THAT(out, HasSubstr("  v4:             measuring; last batch 12 s ago (37 results); last submission 12 s "
                             "ago; local clock ok; batches 5 submitted, 0 failed\n"));
  EXPECT_THAT(out, HasSubstr("  mqtt:           connected for 2 h\n"));

  const nlohmann::json j = nlohmann::json::parse(Run(/*json=*/true));
  EXPECT_EQ(j["registered"], true);
  EXPECT_EQ(j["certificate"]["subject"], "/O=Quorvel test/CN=mon1.test.mon.quorvel.example");
  EXPECT_EQ(j["protocols"]["v4"]["live"], true);
  EXPECT_EQ(j["protocols"]["v6"]["live"], false);
  EXPECT_EQ(j["monitor"]["protocols"][0]["last_batch_results"], 37);
  EXPECT_EQ(j["monitor"]["mqtt_connected"], true);

  // Both the stored key and the private key file were there to be read, so either could have
  // leaked into the report.
  for (const std::string& text : {out, j.dump()}) {
    EXPECT_THAT(text, Not(HasSubstr("secret-key-1234")));
    EXPECT_THAT(text, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST_F(StatusCommandTest, AStatusFileLeftByAnEndedMonitorIsNotARunningOne) {
  Register();
  // A child that has exited and been reaped: its pid runs nothing of ours.
  const pid_t child = ::fork();
  // Leaves at once, without running the exit handlers and the remaining tests that the child
  // inherited from the parent.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  Monitor(child);
  EXPECT_THAT(Run(), HasSubstr("monitor:          not running (pid " + std::to_string(child) + " has ended)\n"));
  // The JSON form gives null here, so readers need not compare pids themselves.
  EXPECT_TRUE(nlohmann::json::parse(Run(true))["monitor"].is_null());
}

}  // namespace
}  // namespace quorvel::service
