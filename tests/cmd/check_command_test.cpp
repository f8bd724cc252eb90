// The check command, run as a function with the log captured.
#include "cmd/check_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "common/logger.h"
#include "core/clock.h"
#include "support/eventually.h"
#include "support/capture_handler.h"
#include "support/capture_handler.h"
#include "support/testnet.h"

namespace quorvel::ntp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CheckCommandTest : public ::testing::Test {
 protected:

  // The log lines' messages in order, without time stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    const std::string logs = capture_.All();
    size_t pos = 0;
    while ((pos = logs.find(" msg=", pos)) != std::string::npos) {
      pos += 5;
      size_t end = logs[pos] == '"' ? logs.find('"', pos + 1) + 1 : logs.find_first_of(" \n", pos);
      out.push_back(logs.substr(pos, end - pos));
      pos = end;
    }
    return out;
  }

  // Standard output's lines.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  quorvel::testing::ProcessLogCapture capture_;
  std::ostringstream out_;
};

TEST_F(CheckCommandTest, RefusedAddressSendsNothingAndLogsNullResults) {
  EXPECT_TRUE(RunCheckCommand(Context::Background(), {"10.0.0.1"}, {}, out_).ok());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"\"Did not get valid local configuration IP\"", "\"returned error\"",
                                                  "status", "response", "\"check done\""}));
  EXPECT_THAT(capture_.All(), HasSubstr("level=INFO msg=\"returned error\" err=\"private address\""));
  EXPECT_THAT(capture_.All(), HasSubstr("level=INFO msg=status status=<nil>"));
  EXPECT_THAT(capture_.All(), HasSubstr("level=INFO msg=response resp=<nil>"));
  EXPECT_EQ(Lines(), std::vector<std::string>{"10.0.0.1 error: private address: the agent measures public servers only"});
}

TEST_F(CheckCommandTest, UnparsableArgumentIsSkippedAndNamespaceServerChecked) {
  QUORVEL_REQUIRE_TESTNET();
  EXPECT_TRUE(RunCheckCommand(Context::Background(), {"not-an-ip", testing::kChronyV4}, {}, out_).ok());
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 5u) << capture_.All();
  EXPECT_EQ(messages[0], "\"could not parse IP\"");
  EXPECT_THAT(capture_.All(), HasSubstr("level=ERROR msg=\"could not parse IP\" ip=not-an-ip err="));
  EXPECT_EQ(messages[1], "\"Did not get valid local configuration IP\"");
  EXPECT_EQ(messages[2], "status");
  EXPECT_THAT(capture_.All(), HasSubstr("status=\"ip=198.51.100.10 ts="));
  EXPECT_THAT(capture_.All(), HasSubstr("stratum=2 leap=0 no_response=false"));
  EXPECT_THAT(capture_.All(), HasSubstr("resp=\"Time="));
  EXPECT_THAT(capture_.All(), Not(HasSubstr("returned error")));
  EXPECT_EQ(messages.back(), "\"check done\"");
}

// The command's minute bounds its span and log records only: a server whose
// turn comes after it (the earlier ones were slow) is still measured, not
// reported as not answering.
TEST_F(CheckCommandTest, AServerCheckedAfterTheMinuteIsStillMeasured) {
  QUORVEL_REQUIRE_TESTNET();
  FakeClock clock;
  std::thread minute([&] {
    // As soon as the command has set its deadline, the minute is over.
    if (quorvel::testing::Eventually([&] { return clock.PendingTimers() > 0; })) {
      clock.Advance(std::chrono::seconds(61));
    }
  });
  EXPECT_TRUE(RunCheckCommand(Context::Background(), {testing::kChronyV4}, {}, out_, clock).ok());
  minute.join();
  EXPECT_THAT(capture_.All(), Not(HasSubstr("returned error"))) << capture_.All();
  EXPECT_THAT(capture_.All(), HasSubstr("stratum=2 leap=0 no_response=false")) << capture_.All();
}

// The checks run on a context of the test's that carries a capturing
// logger (CheckHost's own records go there); the command's records stay in
// the process log.
class CheckCommandRunTest : public CheckCommandTest {
 protected:
  CheckCommandRunTest() {
    std::tie(root_, cancel_) = WithCancel(log::NewContext(Context::Background(), log::Logger(checks_)));
  }
  // The first record about `ip` with `message`, as its index among all.
  std::optional<size_t> FirstRecord(const std::string& message, const std::string& ip) const {
    const auto records = checks_->Records();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].message == message && records[i].Get("host") == ip) return i;
    }
    return std::nullopt;
  }

  std::shared_ptr<quorvel::testing::CaptureHandler> checks_ = std::make_shared<quorvel::testing::CaptureHandler>();
  Context root_;
  CancelFunc cancel_;
};

// Ctrl-C before any server answered: no server is reported as silent, the
// refused and unparsable arguments keep their lines, and --exit-status says
// that not every server was measured.
TEST_F(CheckCommandRunTest, InterruptedBeforeAnyAnswerNothingIsReportedAsSilent) {
  QUORVEL_REQUIRE_TESTNET();
  cancel_();
  Error err = RunCheckCommand(root_, {testing::kChronyV4, testing::kSilentV4, "10.0.0.1", "bogus"},
                              {.exit_status = true}, out_);
  EXPECT_EQ(err.message(), "not every server was measured: 0 of 4");
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "198.51.100.10 not measured: the check was interrupted (context canceled) before the server answered",
                "198.51.100.28 not measured: the check was interrupted (context canceled) before the server answered",
                "10.0.0.1 error: private address: the agent measures public servers only",
                "bogus error: not an IP address (ParseAddr(\"bogus\"): unable to parse IP)",
            }));
  EXPECT_THAT(capture_.All(), Not(HasSubstr("no_response=true"))) << capture_.All();
  EXPECT_THAT(capture_.All(), HasSubstr("msg=\"returned error\" err=\"not measured: context canceled\"")) << capture_.All();
  EXPECT_THAT(capture_.All(), HasSubstr("msg=\"check done\""));
  EXPECT_EQ(checks_->Count("ntp query"), 0u);
}

// Ctrl-C once a server has answered its first query: that server keeps its
// measurement.
TEST_F(CheckCommandRunTest, InterruptedAfterAnAnswerKeepsTheMeasuredServer) {
  QUORVEL_REQUIRE_TESTNET();
  Error err;
  std::thread command([&] { err = RunCheckCommand(root_, {testing::kChronyV4}, {.exit_status = true}, out_); });
  const bool answered = checks_->WaitFor("ntp query");
  cancel_();
  command.join();
  ASSERT_TRUE(answered) << checks_->Dump();
  EXPECT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], ::testing::StartsWith("198.51.100.10 offset ")) << Lines()[0];
  EXPECT_THAT(Lines()[0], HasSubstr(" stratum 2 refid 127.127.1.1 leap 0")) << Lines()[0];
  EXPECT_THAT(capture_.All(), Not(HasSubstr("returned error"))) << capture_.All();
}

// All servers are measured at once and reported in the order given, one
// JSON object each: the silent server listed first holds up neither the
// others' queries nor anything but its own line.
TEST_F(CheckCommandRunTest, ServersAreMeasuredAtOnceAndReportedInTheGivenOrder) {
  QUORVEL_REQUIRE_TESTNET();
  const std::vector<std::string> servers = {testing::kSilentV4, testing::kChronyV4, testing::kRateV4,
                                            testing::kChronyV6, "10.0.0.1"};
  Error err = RunCheckCommand(root_, servers, {.json = true, .exit_status = true}, out_);
  EXPECT_EQ(err.message(), "not every server was measured: 2 of 5");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), servers.size()) << out_.str();
  std::vector<nlohmann::json> objects;
  for (const auto& line : lines) objects.push_back(nlohmann::json::parse(line));
  for (size_t i = 0; i < servers.size(); ++i) EXPECT_EQ(objects[i]["server"], servers[i]);
  EXPECT_EQ(objects[0]["result"], "no_response");
  EXPECT_EQ(objects[0]["error"], "network: i/o timeout");
  for (size_t chrony : {1, 3}) {
    EXPECT_EQ(objects[chrony]["result"], "measured") << lines[chrony];
    EXPECT_EQ(objects[chrony]["stratum"], 2);
    EXPECT_EQ(objects[chrony]["reference_id"], "127.127.1.1");
    EXPECT_TRUE(objects[chrony]["offset_ns"].is_number_integer());
  }
  EXPECT_EQ(objects[2]["result"], "rejected");
  EXPECT_EQ(objects[2]["kiss_code"], "RATE");
  EXPECT_EQ(objects[4]["result"], "refused");
  // Measured one after another, the silent server's first time-out would
  // come before any query to the next server.
  auto chrony_answer = FirstRecord("ntp query", testing::kChronyV4);
  auto silent_timeout = FirstRecord("ntp query error", testing::kSilentV4);
  ASSERT_TRUE(chrony_answer && silent_timeout) << checks_->Dump();
  EXPECT_LT(*chrony_answer, *silent_timeout) << checks_->Dump();
}

}  // namespace
}  // namespace quorvel::ntp
