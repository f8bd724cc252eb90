// The measurement engines under the watchdog: a real engine whose thread is
// held inside a check (its socket opener blocks until the test lets go)
// stops the pings that the service reporter sends a stand-in service
// manager; an idle engine, however long, does not. The reporter is the fake
// clock's only sleeper, so each of its ticks is one Advance() and one more
// Sleep() call; the engine only reads the clock.
#include "run/engine_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ntp/check_host.h"
#include "service/service_reporter.h"
#include "support/capture_handler.h"
#include "support/notify_listener.h"

namespace quorvel::run {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

bool Pinged(const std::vector<std::string>& messages) {
  for (const auto& m : messages)
    if (m.find("WATCHDOG=1") != std::string::npos) return true;
  return false;
}

// A socket opener that holds the engine's thread until Release().
class BlockingOpener {
 public:
  ntp::SocketOpener Opener() {
    return [this](const ntp::ServerAddress&, const std::string&, bool*) -> Result<ntp::QuerySocket> {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      // Bounded, so that a failing test cannot hang the suite.
      cv_.wait_for(lock, 60s, [&] { return released_; });
      return Error::New("no socket in this test");
    };
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(EngineWatchTest, AWedgedEngineStopsTheWatchdogPingsAndAnIdleOneDoesNot) {
  quorvel::testing::NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  auto [ctx, logs] = quorvel::testing::LoggingContext();
  FakeClock clock;
  BlockingOpener opener;
  ntp::EnginePool pool(1, {.opener = opener.Opener(), .clock = &clock});
  service::Liveness liveness(clock);
  WatchEngines(liveness, pool);
  service::RunStatus status;
  service::ReporterOptions options;
  options.clock = &clock;
  options.watchdog = 20s;  // a tick, and a ping, every 10 s
  service::ServiceReporter reporter(status, liveness, options, log::FromContext(ctx));
  ASSERT_FALSE(reporter.Start());
  size_t ticks = 0;
  ASSERT_TRUE(clock.WaitForSleepCalls(++ticks));
  // What the manager got since the last look. Read at every tick: the
  // socket's queue holds only a few datagrams, and a full one blocks the
  // reporter.
  std::vector<std::string> received;
  auto tick = [&] {
    clock.Advance(10s);
    ASSERT_TRUE(clock.WaitForSleepCalls(++ticks));
    for (std::string& m : manager.Drain()) received.push_back(std::move(m));
  };
  auto take = [&] { return std::exchange(received, {}); };

  // Idle (not even started) for longer than the bound: still alive.
  for (auto t = 0s; t <= kEngineProgressBound + 30s; t += 10s) tick();
  EXPECT_TRUE(Pinged(take()));

  auto cfg = std::make_shared<checkconfig::Config>();
  cfg->Samples = 1;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  pool.Start({Context::Background(), IPAddress::Parse("198.51.100.7").value(), cfg, {}, nullptr},
             [&](ntp::CheckResult) {
               std::lock_guard lock(done_mu);
               done = true;
               done_cv.notify_all();
             });
  ASSERT_TRUE(opener.WaitEntered());

  // Busy and stuck: pings go on up to the bound, then stop.
  tick();
  EXPECT_TRUE(Pinged(take()));
  for (auto t = 10s; t <= kEngineProgressBound + 10s; t += 10s) tick();
  (void)take();
  tick();
  EXPECT_FALSE(Pinged(take()));
  const auto wedged = logs->With("no progress, stopping watchdog pings");
  ASSERT_EQ(wedged.size(), 1u);
  EXPECT_THAT(wedged[0].Get("loops").value_or(""), HasSubstr("measurement engine 1"));

  // Let go: the check ends and the pings come back.
  opener.Release();
  {
    std::unique_lock lock(done_mu);
    ASSERT_TRUE(done_cv.wait_for(lock, 10s, [&] { return done; }));
  }
  tick();
  EXPECT_TRUE(Pinged(take()));
}

}  // namespace
}  // namespace quorvel::run
