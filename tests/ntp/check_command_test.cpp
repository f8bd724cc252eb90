// The check command, run as a function with the log captured.
#include "ntp/check_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/logger.h"
#include "core/clock.h"
#include "support/eventually.h"
#include "support/log_capture.h"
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
    size_t pos = 0;
    while ((pos = logs_.find(" msg=", pos)) != std::string::npos) {
      pos += 5;
      // A quoted message keeps its quotes, so "check done" comes back with them while status comes
      // back bare. That is why the expected texts carry escaped quotes.
      size_t end = logs_[pos] == '"' ? logs_.find('"', pos + 1) + 1 : logs_.find_first_of(" \n", pos);
      out.push_back(logs_.substr(pos, end - pos));
      pos = end;
    }
    return out;
  }

  quorvel::testing::LogCapture capture_;
  const std::string& logs_ = capture_.text();
};

TEST_F(CheckCommandTest, RefusedAddressSendsNothingAndLogsNullResults) {
  EXPECT_TRUE(RunCheckCommand(Context::Background(), {"10.0.0.1"}).ok());
  EXPECT_EQ(Messages(), (std::vector<std::string>{"\"Did not get valid local configuration IP\"", "\"returned error\"",
                                                  "status", "response", "\"check done\""}));
  EXPECT_THAT(logs_, HasSubstr("level=INFO msg=\"returned error\" err=\"private address\""));
  EXPECT_THAT(logs_, HasSubstr("level=INFO msg=status status=<nil>"));
  EXPECT_THAT(logs_, HasSubstr("level=INFO msg=response resp=<nil>"));
}

TEST_F(CheckCommandTest, UnparsableArgumentIsSkippedAndNamespaceServerChecked) {
  QUORVEL_REQUIRE_TESTNET();
  EXPECT_TRUE(RunCheckCommand(Context::Background(), {"not-an-ip", testing::kChronyV4}).ok());
  const std::vector<std::string> messages = Messages();
  // The bad argument gives one line, the good one gives three, and the closing line makes five.
  // The assertion must come before the indexing below.
  ASSERT_EQ(messages.size(), 5u) << logs_;
  EXPECT_EQ(messages[0], "\"could not parse IP\"");
  EXPECT_THAT(logs_, HasSubstr("level=ERROR msg=\"could not parse IP\" ip=not-an-ip err="));
  EXPECT_EQ(messages[1], "\"Did not get valid local configuration IP\"");
  EXPECT_EQ(messages[2], "status");
  EXPECT_THAT(logs_, HasSubstr("status=\"ip=198.51.100.10 ts="));
  EXPECT_THAT(logs_, HasSubstr("stratum=2 leap=0 no_response=false"));
  EXPECT_THAT(logs_, HasSubstr("resp=\"Time="));
  EXPECT_THAT(logs_, Not(HasSubstr("returned error")));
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
  EXPECT_TRUE(RunCheckCommand(Context::Background(), {testing::kChronyV4}, clock).ok());
  minute.join();
  EXPECT_THAT(logs_, Not(HasSubstr("returned error"))) << logs_;
  EXPECT_THAT(logs_, HasSubstr("stratum=2 leap=0 no_response=false")) << logs_;
}

}  // namespace
}  // namespace quorvel::ntp
