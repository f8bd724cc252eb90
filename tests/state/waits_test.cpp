// Readiness waits and change notification, on a fake clock.
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "metrics/registry.h"
#include "state/app_config.h"
#include "state/certificates.h"
#include "state_test_support.h"
#include "support/eventually.h"

namespace quorvel::state {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;

nanoseconds Secs(double s) { return nanoseconds(static_cast<int64_t>(s * 1e9)); }

class WaitsTest : public ::testing::Test {
 public:  // ExpectARefusedCertificateReplaced works on the fixture too
  std::shared_ptr<AppConfig> Create(bool terminal = false) {
    AppConfigOptions options;
    options.clock = &clock_;
    options.random = [] { return 0.5; };  // no jitter: exact schedules
    options.transport = transport_;
    options.stdin_is_terminal = [terminal] { return terminal; };
    options.write_stdout = [this](const std::string& text) {
      std::lock_guard guard(mu_);
      stdout_ += text;
    };
    auto config = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
    EXPECT_TRUE(config.ok()) << config.error().message();
    return config.ok() ? *config : nullptr;
  }
  // Runs `wait` on a thread; Join() returns its error.
  void Start(std::function<Error()> wait) {
    thread_ = std::thread([this, wait] {
      Error err = wait();
      std::lock_guard guard(mu_);
      result_ = err;
      finished_ = true;
    });
  }
  Error Join() {
    thread_.join();
    std::lock_guard guard(mu_);
    return result_;
  }
  bool Finished() {
    std::lock_guard guard(mu_);
    return finished_;
  }
  // Waits for the n-th sleep and ends it.
  nanoseconds StepSleep(size_t n) {
    EXPECT_TRUE(clock_.WaitForSleepCalls(n)) << "no sleep #" << n << "\n"
                                             << logs_.All();
    const nanoseconds d = clock_.SleepHistory().back();
    clock_.Advance(d);
    return d;
  }
  void InstallValidCertificate() {
    const auto now = clock_.WallNow();
    const testing::PemPair pair = testing::MakeCertificate(now - Days(1), now + Days(89));
    testing::WriteFile(dir_.Join("test/cert.pem"), pair.cert);
    testing::WriteFile(dir_.Join("test/key.pem"), pair.key);
  }
  void TearDown() override {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }

  FakeClock clock_;
  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::shared_ptr<testing::ScriptedTransport> transport_ = std::make_shared<testing::ScriptedTransport>();
  std::pair<Context, CancelFunc> ctx_ = WithCancel(logs_.context());
  CancelFunc cancel_ = ctx_.second;
  std::thread thread_;
  std::mutex mu_;
  Error result_;
  bool finished_ = false;
  std::string stdout_;
};

TEST_F(WaitsTest, NoKeyScheduleAndTheTwoMinuteWarningRule) {
  auto config = Create(/*terminal=*/true);
  Start([&] { return config->WaitUntilConfigured(ctx_.first); });
  const std::vector<nanoseconds> expected = {seconds(30), seconds(45), Secs(67.5), Secs(101.25), Secs(151.875),
                                             Secs(227.8125), minutes(5), minutes(5)};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(StepSleep(i + 1), expected[i]) << i;
  ASSERT_TRUE(clock_.WaitForSleepCalls(expected.size() + 1));
  // Warned at the first poll and at every wait of 2 minutes or more.
  EXPECT_EQ(logs_.Count({"level=WARN", "no API key, please run quorvel-agent setup"}), 1 + 5);
  EXPECT_TRUE(logs_.Has({"wait_time=30s", "cmd=\"quorvel-agent setup --env test --state-dir '" + dir_.path() + "'\""}));
  EXPECT_TRUE(logs_.Has({"wait_time=2m32s"}));
  {
    std::lock_guard guard(mu_);
    EXPECT_EQ(stdout_, "\nSetup API key with:\n\n    quorvel-agent setup --env test --state-dir '" + dir_.path() +
                           "'\n\n");  // once
  }
  cancel_();
  // The key wait returns success on cancellation; the certificate wait then
  // reports the cancelled context.
  EXPECT_TRUE(Join().Is(ErrCanceled()));
}

// The service user's directory, read by root in the journal: the hint is a
// command root can paste without leaving root-owned files behind.
TEST_F(WaitsTest, TheHintRunsAsTheOwnerOfAnotherUsersStateDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
  auto config = Create(/*terminal=*/true);
  ASSERT_EQ(chown(dir_.path().c_str(), 65534, 65534), 0);
  const struct passwd* pw = getpwuid(65534);
  const std::string owner = pw ? pw->pw_name : "65534";
  Start([&] { return config->WaitUntilConfigured(ctx_.first); });
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  cancel_();
  (void)Join();
  const std::string command =
      "runuser -u " + owner + " -- quorvel-agent setup --env test --state-dir '" + dir_.path() + "'";
  EXPECT_TRUE(logs_.Has({"no API key, please run quorvel-agent setup", "cmd=\"" + command + "\""})) << logs_.All();
  std::lock_guard guard(mu_);
  EXPECT_EQ(stdout_, "\nSetup API key with:\n\n    " + command + "\n\n");
}

TEST_F(WaitsTest, NoHintWithoutTerminal) {
  auto config = Create(false);
  Start([&] { return config->WaitUntilConfigured(ctx_.first); });
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  cancel_();
  (void)Join();  // only what it logged matters here
  EXPECT_TRUE(logs_.Has({"no API key, please run quorvel-agent setup"}));
  std::lock_guard guard(mu_);
  EXPECT_EQ(stdout_, "");
}

TEST_F(WaitsTest, SetAPIKeyFromAnotherThreadEndsTheSleepAtOnce) {
  auto config = Create();
  InstallValidCertificate();
  transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  Start([&] { return config->WaitUntilConfigured(ctx_.first); });
  ASSERT_TRUE(clock_.WaitForSleepCalls(1));
  ASSERT_FALSE(config->SetAPIKey("fresh"));
  // No clock advance: the waiter woke the sleep.
  EXPECT_FALSE(Join());
  EXPECT_EQ(clock_.SleepHistory().size(), 1u);
  EXPECT_TRUE(logs_.Has({"config change detected, checking for API key"}));
  EXPECT_TRUE(config->HaveCertificate());
}

TEST_F(WaitsTest, UnauthorizedScheduleAndItsOneHourRule) {
  auto config = Create();
  // The key appears on disk (written by setup elsewhere) and is refused.
  testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"refused"}})");
  transport_->Repeat(testing::StatusAnswer(401));
  // Config wait in memory still has no key (creation ran before the file).
  Start([&] { return config->WaitUntilConfigured(ctx_.first); });
  EXPECT_EQ(StepSleep(1), minutes(10));
  EXPECT_TRUE(logs_.Has({"API key unauthorized, waiting before retry", "wait_time=10m0s", "next_retry="}));
  // The key is withdrawn: loads now succeed without one, but within the hour
  // after the refusal the unauthorized schedule stays.
  testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":""}})");
  EXPECT_EQ(StepSleep(2), minutes(15));
  EXPECT_EQ(StepSleep(3), Secs(22.5 * 60));
  EXPECT_EQ(StepSleep(4), Secs(33.75 * 60));  // loads at +10, +25, +47.5 min: all within the hour
  // At +81.25 minutes the hour has passed: back to the no-key schedule.
  EXPECT_EQ(StepSleep(5), seconds(30));
  EXPECT_FALSE(logs_.Has({"level=WARN", "load failed"}));
  cancel_();
  (void)Join();  // only the schedule matters here
}

TEST_F(WaitsTest, OtherLoadErrorsEndTheKeyWait) {
  auto config = Create();
  testing::WriteFile(dir_.Join("test/state.json"), "not json");
  Error err = config->WaitUntilConfigured(ctx_.first);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("state file"), std::string::npos);
  EXPECT_TRUE(logs_.Has({"load failed"}));
}

TEST_F(WaitsTest, CertificateWaitKeepsGoingUntilARenewedCertificateArrives) {
  const auto now = clock_.WallNow();
  const testing::PemPair old = testing::MakeCertificate(now - Days(80), now + Days(10));
  testing::WriteFile(dir_.Join("test/cert.pem"), old.cert);
  testing::WriteFile(dir_.Join("test/key.pem"), old.key);
  auto config = Create();
  ASSERT_TRUE(config->HaveCertificate());
  Start([&] { return config->WaitUntilCertificatesLoaded(ctx_.first); });
  EXPECT_EQ(StepSleep(1), seconds(4));
  EXPECT_EQ(StepSleep(2), seconds(6));
  // The poll after the second sleep must be over before the renewed pair
  // lands, or it may already find it and never sleep a third time.
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  EXPECT_TRUE(logs_.Has({"certificate is loaded but not valid, will retry"}));
  const testing::PemPair renewed = testing::MakeCertificate(now, now + Days(90));
  testing::WriteFile(dir_.Join("test/cert.pem"), renewed.cert);
  testing::WriteFile(dir_.Join("test/key.pem"), renewed.key);
  StepSleep(3);
  EXPECT_FALSE(Join());
  EXPECT_TRUE(logs_.Has({"certificates are loaded and valid"}));
}

// A refused certificate is replaced without a restart: the certificate
// wait asks the service for a new one on its schedule and installs it, and
// the waiters (the monitor loops) hear of it. `run` is what handles the
// refusal; it runs on a thread until the test's context ends.
void ExpectARefusedCertificateReplaced(WaitsTest& t, const std::function<Error(AppConfig&, const Context&)>& run) {
  t.InstallValidCertificate();
  testing::WriteFile(t.dir_.Join("test/state.json"), R"({"API":{"APIKey":"k"}})");
  t.transport_->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  auto config = t.Create();
  ASSERT_TRUE(config->HaveCertificate());
  const auto now = t.clock_.WallNow();
  const testing::PemPair issued = testing::MakeCertificate(now, now + Days(90));
  const nlohmann::json answer = {{"name", "mon1"}, {"tls", {{"cert", issued.cert}, {"key", issued.key}}}};
  t.transport_->Repeat(testing::StatusAnswer(200, answer.dump()));
  const size_t fetches_before = t.transport_->RequestCount();

  t.Start([&] { return run(*config, t.ctx_.first); });
  ConfigChangeWaiter waiter = config->WaitForConfigChange(Context::Background());
  config->ReportClientCertificate(config->GetClientCertificate().value(), api::ClientCertificateOutcome::kRefused,
                                  Error::New("tls: the server refused the client certificate: alert unknown CA"));
  // The first look fetches (asking for a certificate) and stores the new
  // pair; the next one, 4 s on, installs it. (A configuration manager
  // sleeps on the same clock, for minutes.)
  auto slept = [&](nanoseconds d) {
    for (nanoseconds s : t.clock_.SleepHistory()) {
      if (s == d) return true;
    }
    return false;
  };
  ASSERT_TRUE(::quorvel::testing::Eventually([&] { return slept(seconds(4)); })) << t.logs_.All();
  EXPECT_FALSE(config->HaveCertificate());
  t.clock_.Advance(seconds(4));
  ASSERT_TRUE(::quorvel::testing::Eventually([&] { return config->HaveCertificate(); })) << t.logs_.All();
  EXPECT_EQ(X509_cmp(config->GetClientCertificate()->leaf.get(), ParseKeyPair(issued.cert, issued.key)->tls.leaf.get()),
            0);
  EXPECT_TRUE(waiter.Done());
  const auto calls = t.transport_->Requests();
  ASSERT_GT(calls.size(), fetches_before);
  EXPECT_NE(calls[fetches_before].url.find("?request_certificate=true"), std::string::npos);
  // Still watching: it returns (with success) only when its context ends.
  EXPECT_FALSE(t.Finished());
  t.cancel_();
  EXPECT_FALSE(t.Join());
}

// The running service: the configuration manager handles refusals.
TEST_F(WaitsTest, ARefusedCertificateIsReplacedOnTheCertificateWaitsSchedule) {
  metrics::Registry registry;
  ExpectARefusedCertificateReplaced(
      *this, [&](AppConfig& config, const Context& ctx) { return config.Manager(ctx, registry); });
}

// A single pass runs no manager, only the refusal handling.
TEST_F(WaitsTest, ARefusedCertificateIsReplacedWithoutTheConfigurationManager) {
  ExpectARefusedCertificateReplaced(
      *this, [](AppConfig& config, const Context& ctx) { return config.ReplaceRefusedCertificates(ctx); });
}

TEST_F(WaitsTest, CertificateScheduleAndCancellation) {
  auto config = Create();
  Start([&] { return config->WaitUntilCertificatesLoaded(ctx_.first); });
  const std::vector<nanoseconds> expected = {seconds(4), seconds(6), seconds(9), Secs(13.5), Secs(20.25),
                                             Secs(30.375), Secs(45.5625), Secs(68.34375), Secs(102.515625),
                                             minutes(2), minutes(2)};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(StepSleep(i + 1), expected[i]) << i;
  // Once the wait sits in its next sleep, that sleep's record is written too:
  // every wait of 30 s or more is announced, the next one (2 minutes) included.
  ASSERT_TRUE(clock_.WaitForSleepCalls(expected.size() + 1));
  EXPECT_EQ(logs_.Count({"still waiting for certificates to be loaded"}), 7);
  cancel_();
  EXPECT_TRUE(Join().Is(ErrCanceled()));
  EXPECT_TRUE(logs_.Has({"WaitUntilCertificatesLoaded context done, exiting"}));
}

TEST_F(WaitsTest, CertificateWaitReturnsUnauthorized) {
  testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"k"}})");
  transport_->Repeat(testing::ConfigAnswer("mon1", "", ""));
  auto config = Create();
  transport_->Repeat(testing::StatusAnswer(401));
  Error err = config->WaitUntilCertificatesLoaded(ctx_.first);
  EXPECT_TRUE(err.Is(ErrUnauthorized()));
  EXPECT_TRUE(logs_.Has({"authorization error while loading certificates"}));
}

TEST_F(WaitsTest, LiveWaitWakesOnChangeAndCancellationReturnsSuccess) {
  testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"k"}})");
  InstallValidCertificate();
  transport_->Repeat(testing::ConfigAnswer("mon1", "pending", "198.51.100.1"));
  auto config = Create();
  Start([&] { return config->WaitUntilLive(ctx_.first); });
  EXPECT_EQ(StepSleep(1), seconds(60));  // reload: still pending
  EXPECT_EQ(StepSleep(2), seconds(90));
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  EXPECT_TRUE(logs_.Has({"activation check timeout, reloading config", "wait_time=1m0s"}));
  // The service activates IPv6; a direct fetch notifies the waiter.
  transport_->Repeat(testing::ConfigAnswer("mon1", "pending", "198.51.100.1", "active", "2001:db8:1::1"));
  ASSERT_TRUE(config->LoadAPIAppConfig(logs_.context()).ok());
  EXPECT_FALSE(Join());
  EXPECT_TRUE(logs_.Has({"monitor is now live"}));

  // Cancellation during the live wait is success.
  transport_->Repeat(testing::ConfigAnswer("mon1", "pending", "198.51.100.1"));
  ASSERT_TRUE(config->LoadAPIAppConfig(logs_.context()).ok());
  auto [ctx, cancel] = WithCancel(logs_.context());
  std::thread waiter([&, c = ctx] { EXPECT_FALSE(config->WaitUntilLive(c)); });
  ASSERT_TRUE(clock_.WaitForSleepCalls(4));
  cancel();
  waiter.join();
  EXPECT_TRUE(logs_.Has({"WaitUntilLive context done, exiting"}));
}

TEST_F(WaitsTest, LiveWaitRetriesOnUnauthorized) {
  testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"k"}})");
  InstallValidCertificate();
  transport_->Repeat(testing::ConfigAnswer("mon1", "pending", "198.51.100.1"));
  auto config = Create();
  transport_->Repeat(testing::StatusAnswer(401));
  Start([&] { return config->WaitUntilLive(ctx_.first); });
  StepSleep(1);
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  EXPECT_EQ(clock_.SleepHistory().back(), seconds(90));  // went on after the refusal
  EXPECT_TRUE(logs_.Has({"authorization error during live check, will retry"}));
  transport_->Repeat(testing::ConfigAnswer("mon1", "testing", "198.51.100.1"));
  StepSleep(2);
  EXPECT_FALSE(Join());
}

}  // namespace
}  // namespace quorvel::state
