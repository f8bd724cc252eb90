// ServiceReporter against a stand-in service manager (a datagram socket on
// $NOTIFY_SOCKET), on a fake clock: the reporter is the clock's only
// sleeper, so each of its ticks is one Advance() and one more Sleep() call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "service/notify.h"
#include "service/service_reporter.h"
#include "support/capture_handler.h"
#include "support/notify_listener.h"
#include "support/temp_dir.h"

namespace quorvel::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

bool AnyContains(const std::vector<std::string>& messages, const std::string& what) {
  for (const auto& m : messages)
    if (m.find(what) != std::string::npos) return true;
  return false;
}

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest() : ReporterTest(quorvel::testing::LoggingContext()) {}
  explicit ReporterTest(std::pair<Context, std::shared_ptr<quorvel::testing::CaptureHandler>> logging)
      : logger_(log::FromContext(logging.first)), logs_(logging.second) {
    options_.clock = &clock_;
  }

  // Starts the reporter and waits for its first tick.
  void Start() {
    reporter_ = std::make_unique<ServiceReporter>(status_, liveness_, options_, logger_);
    ASSERT_FALSE(reporter_->Start());
    ASSERT_TRUE(clock_.WaitForSleepCalls(++ticks_));
  }
  // One more tick, `d` later.
  void Tick(Clock::Duration d = kStatusRefresh) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.WaitForSleepCalls(++ticks_));
  }

  quorvel::testing::NotifyListener manager_;
  FakeClock clock_;
  RunStatus status_;
  Liveness liveness_{clock_};
  ReporterOptions options_;
  log::Logger logger_;
  std::shared_ptr<quorvel::testing::CaptureHandler> logs_;
  std::unique_ptr<ServiceReporter> reporter_;
  size_t ticks_ = 0;
};

TEST_F(ReporterTest, AMonitorWaitingForTheOperatorBecomesReadyAfterTheGraceAndSaysWhy) {
  ASSERT_TRUE(manager_.ok());
  options_.waiting_for = [] { return std::string("waiting for registration (no API key: run quorvel-agent setup)"); };
  Start();
  std::vector<std::string> first = manager_.Drain();
  EXPECT_TRUE(AnyContains(first, "STATUS=waiting for registration")) << ::testing::PrintToString(first);
  EXPECT_FALSE(AnyContains(first, "READY=1"));

  for (auto waited = kStatusRefresh; waited < kReadyGrace; waited += kStatusRefresh) {
    Tick();
    EXPECT_FALSE(AnyContains(manager_.Drain(), "READY=1")) << "after " << waited.count() << " s";
  }
  Tick();
  const std::vector<std::string> later = manager_.Drain();
  ASSERT_TRUE(AnyContains(later, "READY=1"));
  EXPECT_TRUE(AnyContains(later, "STATUS=waiting for registration"));
}

TEST_F(ReporterTest, ReadyOnceWorkingThenStatusLinesAndStopping) {
  options_.waiting_for = [] { return std::string(); };
  Start();
  status_.UpdateProtocol("v4", [&](ProtocolStatus& p) {
    p.state = "measuring";
    p.last_batch = clock_.WallNow();
    p.last_batch_results = 37;
  });
  reporter_->Ready();
  ASSERT_TRUE(manager_.WaitFor("READY=1"));
  EXPECT_THAT(manager_.received().back(), HasSubstr("STATUS=measuring v4, last batch 0 s ago, 37 results"));

  Tick(12s);
  EXPECT_THAT(manager_.Drain(), Contains(HasSubstr("STATUS=measuring v4, last batch 12 s ago, 37 results")));
  status_.UpdateProtocol("v6", [](ProtocolStatus& p) { p.state = "waiting for activation"; });
  Tick();
  EXPECT_THAT(manager_.Drain(),
              Contains(HasSubstr("STATUS=measuring v4; v6 waiting for activation, last batch 17 s ago, 37 results")));

  reporter_->Stopping();
  reporter_->Stopping();
  const std::vector<std::string> stopping = manager_.Drain();
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_THAT(stopping[0], HasSubstr("STOPPING=1"));
}

TEST_F(ReporterTest, PingsOnlyWhileEveryLoopKeepsItsPromise) {
  options_.watchdog = 20s;  // a ping at least every 10 s
  Heartbeat loop = liveness_.Add("v4 monitor loop", 30s);
  Start();
  EXPECT_TRUE(AnyContains(manager_.Drain(), "WATCHDOG=1"));
  Tick(10s);
  EXPECT_TRUE(AnyContains(manager_.Drain(), "WATCHDOG=1"));

  Tick(21s);  // 31 s: the loop promised a beat by 30 s
  EXPECT_FALSE(AnyContains(manager_.Drain(), "WATCHDOG=1"));
  Tick(10s);
  EXPECT_FALSE(AnyContains(manager_.Drain(), "WATCHDOG=1"));
  const auto wedged = logs_->With("no progress, stopping watchdog pings");
  ASSERT_EQ(wedged.size(), 1u);
  EXPECT_THAT(wedged[0].Get("loops").value_or(""), HasSubstr("v4 monitor loop"));

  loop.Beat(1min);  // it came back after all
  Tick(10s);
  EXPECT_TRUE(AnyContains(manager_.Drain(), "WATCHDOG=1"));
}

TEST_F(ReporterTest, KeepsTheStatusFileCurrentAndRemovesItAtTheEnd) {
  const ::quorvel::testing::TempDir temp("reporter");
  ASSERT_TRUE(temp.ok());
  const std::string dir = temp.path();
  options_.status_path = StatusFilePath(dir, "test");
  options_.identity.pid = 77;
  options_.identity.env = "test";
  Start();
  status_.UpdateProtocol("v6", [](ProtocolStatus& p) { p.batches_submitted = 3; });
  Tick();
  auto content = ReadStatusFile(options_.status_path);
  ASSERT_TRUE(content.ok() && content->has_value());
  EXPECT_EQ((*content)->pid, 77);
  EXPECT_EQ((*content)->updated, clock_.WallNow());
  ASSERT_EQ((*content)->run.protocols.size(), 1u);
  EXPECT_EQ((*content)->run.protocols[0].batches_submitted, 3u);

  reporter_.reset();
  EXPECT_FALSE(std::filesystem::exists(options_.status_path));
}

TEST(WatchdogIntervalTest, ComesFromTheServiceManagerForThisProcessOnly) {
  ::setenv("WATCHDOG_USEC", "20000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(WatchdogInterval(), std::chrono::microseconds(20'000'000));
  ::setenv("WATCHDOG_PID", "1", 1);  // meant for another process
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(WatchdogInterval(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::service
