// The readiness waits over the state interface, on a fake state and a fake
// clock: which schedule each wait keeps, what ends it, and that it reloads
// between sleeps.
#include "state/readiness_waits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "state/state_errors.h"
#include "state_test_support.h"
#include "support/fake_app_config.h"

namespace quorvel::state {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Time moves only when a test advances the fake clock, so a wait that sleeps runs on its own
// thread while the test thread steps it.
class ReadinessWaitsTest : public ::testing::Test {
 protected:
  ReadinessWaits Waits() {
    ReadinessWaitsOptions options;
    options.state_dir = "/var/lib/quorvel-agent";
    // Looks up reload_ at each call, so a test can swap in its own; do that before the wait's
    // thread starts, as reload_ has no lock.
    options.reload = [this](const Context& ctx) { return reload_(ctx); };
    options.random = [] { return 0.5; };  // no jitter: exact schedules
    options.write_stdout = [](const std::string&) {};
    options.stdin_is_terminal = [] { return false; };
    return ReadinessWaits(state_, clock_, options);
  }
  // Waits for the n-th sleep and ends it.
  nanoseconds StepSleep(size_t n) {
    // The sleep must have begun before its length is read. Advancing by exactly that length then
    // ends it.
    EXPECT_TRUE(clock_.WaitForSleepCalls(n)) << "no sleep #" << n;
    const nanoseconds d = clock_.SleepHistory().back();
    clock_.Advance(d);
    return d;
  }

  FakeClock clock_;
  quorvel::testing::FakeAppConfig state_;
  std::atomic<int> reloads_{0};
  std::function<Error(const Context&)> reload_ = [this](const Context&) {
    ++reloads_;
    return Error();
  };
};

TEST_F(ReadinessWaitsTest, TheKeyWaitReloadsOnItsScheduleUntilAKeyIsThere) {
  reload_ = [this](const Context&) {
    // The key appears on the third reload: reload, sleep 30 s, reload, sleep 45 s, reload, done.
    // The second sleep is 1.5 times the first.
    if (++reloads_ == 3) state_.key = "k";
    return Error();
  };
  ReadinessWaits waits = Waits();
  // Starts as an error, so a false result at the end can only come from the wait's own return.
  Error result = Error::New("not run");
  std::thread wait([&] { result = waits.WaitUntilAPIKey(Context::Background()); });
  EXPECT_EQ(StepSleep(1), seconds(30));
  EXPECT_EQ(StepSleep(2), seconds(45));
  wait.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(reloads_, 3);
  EXPECT_EQ(clock_.SleepHistory().size(), 2u);
}

TEST_F(ReadinessWaitsTest, AChangeEndsTheKeyWaitsSleepAtOnce) {
  testing::LogCapture logs;
  ReadinessWaits waits = Waits();
  Error result = Error::New("not run");
  std::thread wait([&] { result = waits.WaitUntilAPIKey(logs.context()); });
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  // The change waiter has to be registered before Notify, or the wake-up could come too early.
  // With the clock standing still, nothing else ends this sleep.
  ASSERT_TRUE(state_.WaitForWaiters(1));
  state_.key = "k";
  state_.Notify();  // no clock advance
  wait.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(logs.Has({"config change detected, checking for API key"}));
}

TEST_F(ReadinessWaitsTest, ARefusedKeyEndsTheCertificateWait) {
  // The refusal is wrapped, so the wait has to recognise it through Is rather than by its message.
  // It runs on the test thread because no sleep is expected.
  reload_ = [](const Context&) { return Error::Wrap("fetch", ErrUnauthorized()); };
  ReadinessWaits waits = Waits();
  Error err = waits.WaitUntilCertificatesLoaded(Context::Background());
  EXPECT_TRUE(err.Is(ErrUnauthorized()));
  EXPECT_TRUE(clock_.SleepHistory().empty());
}

TEST_F(ReadinessWaitsTest, TheCertificateWaitEndsOnceAValidCertificateIsInstalled) {
  reload_ = [this](const Context&) {
    if (++reloads_ == 3) {
      state_.have_certificate = true;
      // Validity is set together with the certificate, on the third reload, after sleeps of 4 s
      // and 6 s.
      state_.certificate_validity = {true, {}, {}};
    }
    return Error();
  };
  ReadinessWaits waits = Waits();
  Error result = Error::New("not run");
  std::thread wait([&] { result = waits.WaitUntilCertificatesLoaded(Context::Background()); });
  EXPECT_EQ(StepSleep(1), seconds(4));
  EXPECT_EQ(StepSleep(2), seconds(6));
  wait.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(reloads_, 3);
}

TEST_F(ReadinessWaitsTest, TheLiveWaitReloadsAfterEachQuietSleepAndEndsWhenLive) {
  state_.AsRegisteredMonitor();
  reload_ = [this](const Context&) {
    // One live protocol is enough, as IPv6 stays empty. This wait sleeps before its first reload,
    // so two reloads go with two sleeps, where the key wait needs three.
    if (++reloads_ == 2) state_.SetProtocols(IPConfig{"active", IPAddress::Parse("198.51.100.1").value()}, IPConfig{});
    return Error();
  };
  ReadinessWaits waits = Waits();
  Error result = Error::New("not run");
  std::thread wait([&] { result = waits.WaitUntilLive(Context::Background()); });
  EXPECT_EQ(StepSleep(1), seconds(60));
  EXPECT_EQ(StepSleep(2), seconds(90));
  wait.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(reloads_, 2);
  EXPECT_EQ(clock_.SleepHistory().size(), 2u);
}

TEST_F(ReadinessWaitsTest, TheLiveWaitEndsWithItsContextAndIsNoFailure) {
  state_.AsRegisteredMonitor();
  ReadinessWaits waits = Waits();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result = Error::New("not run");
  // Before C++20 a lambda cannot capture a structured binding, so ctx is copied in by an
  // init-capture.
  std::thread wait([&, ctx = ctx] { result = waits.WaitUntilLive(ctx); });
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  cancel();
  wait.join();
  EXPECT_FALSE(result);
  // Cancelling during the first sleep returns without the reload that would follow a sleep that
  // ran its full length.
  EXPECT_EQ(reloads_, 0);
}

}  // namespace
}  // namespace quorvel::state
