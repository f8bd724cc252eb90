// The per-protocol loop (MonitorLoop through runMonitor, fetchConfig,
// waitForProtocolActivation)
// with a fake clock: every wait is stepped through, none is slept.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/stop.h"
#include "messages/config_text.h"
#include "messages/ip.h"
#include "cmd/monitor_command.h"
#include "run/monitor_loop.h"
#include "run/run_fakes.h"
#include "service/service_reporter.h"
#include "support/scripted_checker.h"
#include "support/eventually.h"
#include "support/notify_listener.h"

namespace quorvel::run {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppConfig;
using testing::FakeLocalCheck;
using testing::FakeMonitorService;
using ::testing::HasSubstr;
namespace v2 = monitor::v2;

constexpr char kBatchId[] = "01HZY3K9V7R4T2Q8M5N6P1W0XA";

state::IPConfig V4(const std::string& status = "active") { return {status, *IPAddress::Parse("198.51.100.1")}; }
state::IPConfig V6(const std::string& status = "active") { return {status, *IPAddress::Parse("2001:db8:1::1")}; }

v2::GetConfigResponse MakeConfig(bool base_checks = true) {
  v2::GetConfigResponse c;
  c.set_samples(3);
  c.set_ip_bytes(IPAddress::Parse("198.51.100.1")->Bytes());
  if (base_checks) c.add_base_checks("198.51.100.11");
  return c;
}

v2::GetServersResponse MakeBatch(int n) {
  v2::GetServersResponse r;
  r.set_batch_id(kBatchId);
  for (int i = 0; i < n; ++i) {
    v2::Server* s = r.add_servers();
    s->set_ip_bytes(IPAddress::Parse("198.18.0." + std::to_string(i + 1))->Bytes());
    s->set_ticket("t" + std::to_string(i));
  }
  return r;
}

// Sleeps other than the fetch task's hourly refresh, in order.
std::vector<Clock::Duration> LoopSleeps(const FakeClock& clock) {
  std::vector<Clock::Duration> out;
  for (auto d : clock.SleepHistory())
    if (d != Clock::Duration(1h)) out.push_back(d);
  return out;
}

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : app_(V4(), V6()) {
    app_.AsRegisteredMonitor();
    auto [root, sink] = testing::LoggingContext();
    logs_ = sink;
    auto [ctx, cancel] = WithCancel(root);
    ctx_ = ctx;
    cancel_ = cancel;
    service_ = std::make_shared<FakeMonitorService>();
    service_->SetConfig(MakeConfig());
    local_ = std::make_shared<FakeLocalCheck::Shared>();
    deps_.clock = &clock_;
    deps_.random = [] { return 0.5; };  // no jitter: waits are the plain intervals
    deps_.new_local_check = FakeLocalCheck::Factory(local_);
    deps_.batch.clock = &clock_;
    deps_.batch.checker = &checker_;
    cmd_ = std::make_unique<MonitorCommand>(deps_);
  }
  ~LoopTest() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void Start(state::IPConfig setting = V4()) {
    runner_ = std::thread([this, setting] {
      Error err = cmd_->runMonitor(ctx_, setting, service_, shared_, metrics::Registry(), app_, &status_, &liveness_);
      std::lock_guard l(mu_);
      result_ = err;
      done_ = true;
    });
  }
  // Joins the loop (bounded: the test fails rather than hangs).
  Error Finish(std::chrono::seconds limit = 10s) {
    ::quorvel::testing::Eventually(
        [&] {
          std::lock_guard l(mu_);
          return done_;
        },
        limit);
    {
      std::lock_guard l(mu_);
      if (!done_) {
        ADD_FAILURE() << "runMonitor did not return\n" << logs_->Dump();
        cancel_();
      }
    }
    runner_.join();
    return result_;
  }

  FakeClock clock_;
  service::RunStatus status_;
  service::Liveness liveness_{clock_};
  quorvel::testing::ScriptedChecker checker_{&clock_};
  FakeAppConfig app_;
  std::shared_ptr<testing::CaptureHandler> logs_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<FakeMonitorService> service_;
  checkconfig::Configger shared_;
  std::shared_ptr<FakeLocalCheck::Shared> local_;
  RunDeps deps_;
  std::unique_ptr<MonitorCommand> cmd_;
  std::thread runner_;
  std::mutex mu_;
  bool done_ = false;
  Error result_;
};

TEST_F(LoopTest, BatchWorkWaitsForAConfigurationWithBaseChecks) {
  service_->SetConfig(MakeConfig(/*base_checks=*/false));
  Start();
  ASSERT_TRUE(logs_->WaitFor("configuration received but no BaseChecks available, waiting for complete config"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the fetch task, waiting an hour
  EXPECT_EQ(clock_.SleepHistory(), std::vector<Clock::Duration>{1h});
  EXPECT_TRUE(service_->ServersRequests().empty());
  EXPECT_EQ(local_->created, 0);
  // Both holders got the configuration anyway.
  ASSERT_TRUE(shared_.GetConfig());
  EXPECT_EQ(shared_.GetConfig()->Samples, 3);

  // A change of the monitor's data makes the fetch task ask again at once.
  service_->SetConfig(MakeConfig(true));
  app_.Notify();
  ASSERT_TRUE(logs_->WaitFor("HTTP config changed, triggering immediate gRPC config fetch"));
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  EXPECT_EQ(local_->created, 1);
  auto valid = logs_->With("received valid configuration with BaseChecks, LocalOK can be initialized");
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].Get("basecheck_count"), "1");
  EXPECT_EQ(valid[0].Get("monitor_ip"), "198.51.100.1");
  cancel_();
  EXPECT_TRUE(Finish().ok());

  // Every fetch announces itself: routine, so debug records, not warnings.
  for (const char* routine : {"ipc", "getting client configuration with BaseChecks for LocalOK"}) {
    auto records = logs_->With(routine);
    ASSERT_FALSE(records.empty()) << routine;
    for (const auto& r : records) EXPECT_EQ(r.level, log::Level::kDebug) << routine;
  }
}

TEST_F(LoopTest, UnreachableAPIIsRetriedEveryTenSecondsMoreUpToTwentyMinutes) {
  constexpr int kFailures = 125;
  for (int i = 0; i < kFailures; ++i) {
    service_->QueueConfig([](const Context&) -> Result<v2::GetConfigResponse> {
      return Error::New("unavailable: dial tcp 127.0.0.1:1: connect: connection refused");
    });
  }
  Start();
  for (int i = 1; i <= kFailures; ++i) {
    ASSERT_TRUE(clock_.WaitForSleepCalls(i)) << i;
    clock_.Advance(clock_.SleepHistory().back());
  }
  const auto history = clock_.SleepHistory();
  for (int i = 0; i < kFailures; ++i) {
    EXPECT_EQ(history[i], std::min<Clock::Duration>((i + 1) * 10s, 20min)) << i;
  }
  // The 126th fetch succeeds: batch work starts.
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  EXPECT_EQ(logs_->Count("fetching config"), static_cast<size_t>(kFailures));
  EXPECT_EQ(logs_->With("getting client configuration with BaseChecks for LocalOK").back().Get("errors"),
            std::to_string(kFailures));
  EXPECT_EQ(logs_->Count("could not get config, http error"), static_cast<size_t>(kFailures));
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

TEST_F(LoopTest, FetchFailuresAfterBaseChecksWaitTwentyMinutes) {
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  service_->QueueConfig([](const Context&) -> Result<v2::GetConfigResponse> { return Error::New("internal"); });
  // Advance to the hourly refresh; the empty-batch backoff sleeps too.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(1h);
  ASSERT_TRUE(logs_->WaitFor("fetching config"));
  // The hour, the first backoff pause, the next pause and the fetch task's.
  ASSERT_TRUE(clock_.WaitForSleepCalls(4));
  auto history = clock_.SleepHistory();
  EXPECT_NE(std::find(history.begin(), history.end(), Clock::Duration(20min)), history.end());
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

TEST_F(LoopTest, EmptyBatchesArePolledWithGrowingPauses) {
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  // 3 s, then by 1.5 up to 2 minutes; after 15 minutes the backoff starts over.
  const std::vector<Clock::Duration> expected = {
      3s, 4500ms, 6750ms, 10125ms, 15187500us, 22781250us, 34171875us, 51257812500ns, 76886718750ns,
      115330078125ns, 120s, 120s, 120s, 120s, 3s, 4500ms};
  constexpr size_t kRestart = 14;  // the sleep after the first backoff gave up
  for (size_t i = 0; i < expected.size(); ++i) {
    // The fetch task's hourly sleep, then one sleep per pause so far.
    ASSERT_TRUE(clock_.WaitForSleepCalls(i + 2)) << i;
    const size_t requests = i + 1 + (i >= kRestart ? 1 : 0);
    ASSERT_TRUE(service_->WaitForServersRequests(requests));
    auto sleeps = LoopSleeps(clock_);
    ASSERT_EQ(sleeps.size(), i + 1) << logs_->Dump();
    EXPECT_EQ(sleeps.back(), expected[i]) << i;
    EXPECT_EQ(service_->ServersRequests().size(), requests);  // nothing asked while waiting
    clock_.Advance(sleeps.back());
  }
  EXPECT_EQ(logs_->Count("backoff error"), 0u);  // running out of no-work polls is silent
  EXPECT_EQ(logs_->Count("batch processing"), 0u);
  // Back in a backoff wait (a stop that lands between two attempts ends
  // the loop silently).
  ASSERT_TRUE(clock_.WaitForSleepCalls(expected.size() + 2));
  cancel_();
  EXPECT_TRUE(Finish().ok());
  // Ended during a backoff wait: an ordinary stop, not an error.
  EXPECT_EQ(logs_->Count("backoff error"), 0u);
  EXPECT_EQ(logs_->Count("asked to only run once"), 0u);
}

TEST_F(LoopTest, LocalClockCheckFollowsChangedReferenceServers) {
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));
  // An unchanged configuration keeps the checker (and its cached verdict).
  app_.Notify();
  ASSERT_TRUE(logs_->WaitFor("HTTP config changed, triggering immediate gRPC config fetch"));
  ASSERT_TRUE(clock_.WaitForSleepCalls(3));
  clock_.Advance(3s);
  ASSERT_TRUE(service_->WaitForServersRequests(2));
  EXPECT_EQ(local_->created, 1);

  v2::GetConfigResponse changed = MakeConfig();
  changed.add_base_checks("198.51.100.12");
  service_->SetConfig(changed);
  app_.Notify();
  ASSERT_TRUE(logs_->WaitFor("HTTP config changed, triggering immediate gRPC config fetch", 2));
  ASSERT_TRUE(clock_.WaitForSleepCalls(5));
  clock_.Advance(4500ms);
  ASSERT_TRUE(service_->WaitForServersRequests(3));
  EXPECT_EQ(local_->created, 2);
  ASSERT_EQ(logs_->Count("local clock check configuration changed"), 1u);
  EXPECT_EQ(logs_->With("local clock check configuration changed")[0].Get("basecheck_count"), "2");
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

// A batch's configuration applies to that batch's server checks; the local
// clock check keeps the reference servers and the address family of the
// configuration fetch.
TEST_F(LoopTest, ABatchConfigurationNeverChangesTheLocalClockCheck) {
  std::mutex mu;
  const checkconfig::ConfigGetter* local_source = nullptr;
  deps_.new_local_check = [&, factory = FakeLocalCheck::Factory(local_)](const checkconfig::ConfigGetter& source,
                                                                         metrics::Registry registry) {
    {
      std::lock_guard l(mu);
      local_source = &source;
    }
    return factory(source, registry);
  };
  cmd_ = std::make_unique<MonitorCommand>(deps_);

  // No base checks and no address: read as is, it would leave the check
  // without reference servers and turn it to IPv6.
  v2::GetServersResponse batch = MakeBatch(2);
  batch.mutable_config()->set_samples(5);
  service_->QueueBatch(batch);
  Start();
  ASSERT_TRUE(service_->WaitForSubmits(1));
  // The next attempt has decided whether to rebuild the check by the time
  // it asks for servers.
  ASSERT_TRUE(service_->WaitForServersRequests(2));

  EXPECT_EQ(local_->created, 1);
  EXPECT_EQ(logs_->Count("local clock check configuration changed"), 0u);
  EXPECT_EQ(logs_->Count("local clock might not be okay"), 0u);
  {
    std::lock_guard l(mu);
    ASSERT_NE(local_source, nullptr);
    auto cfg = local_source->GetConfig();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->BaseChecks, std::vector<std::string>{"198.51.100.11"});
    EXPECT_EQ(cfg->IP.String(), "198.51.100.1");
    std::vector<int32_t> samples_seen;
    for (const auto& call : checker_.Calls()) samples_seen.push_back(call.samples);
    EXPECT_EQ(samples_seen, (std::vector<int32_t>{5, 5}));
  }
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

// The MQTT connection reads its token from the run's shared holder before
// every attempt; a token the service renews with a batch must get there
// without waiting for the hourly configuration fetch, and nothing else of
// that batch's (partial) configuration may: on-demand checks take their
// source address from the shared holder.
TEST_F(LoopTest, ABrokerTokenRenewedWithABatchReachesTheSharedSettingsAlone) {
  v2::GetConfigResponse fetched = MakeConfig();
  fetched.mutable_mqtt_config()->set_host("broker.test.example");
  fetched.mutable_mqtt_config()->set_port(8883);
  fetched.mutable_mqtt_config()->set_jwt("fetched-token");
  service_->SetConfig(fetched);
  v2::GetServersResponse batch = MakeBatch(1);
  batch.mutable_config()->set_samples(5);  // no address, no base checks
  *batch.mutable_config()->mutable_mqtt_config() = fetched.mqtt_config();
  batch.mutable_config()->mutable_mqtt_config()->set_jwt("renewed-token");
  service_->QueueBatch(batch);
  Start();
  ASSERT_TRUE(service_->WaitForSubmits(1));

  auto mqtt = shared_.GetMQTTConfig();
  ASSERT_NE(mqtt, nullptr);
  EXPECT_EQ(mqtt->JWT, "renewed-token");
  EXPECT_EQ(mqtt->Host, "broker.test.example");
  EXPECT_EQ(mqtt->Port, 8883);
  auto shared = shared_.GetConfig();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Samples, 3);
  EXPECT_EQ(shared->IP.String(), "198.51.100.1");
  EXPECT_EQ(shared->BaseChecks, std::vector<std::string>{"198.51.100.11"});
  // The batch's own checks ran with its configuration.
  ASSERT_FALSE(checker_.Calls().empty());
  EXPECT_EQ(checker_.Calls()[0].samples, 5);
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

TEST_F(LoopTest, BatchErrorsAreLoggedAndRetriedUnderTheBackoff) {
  service_->QueueServers([](const Context&) -> Result<v2::GetServersResponse> {
    return Error::New("unavailable: no upstream");
  });
  service_->QueueBatch(MakeBatch(3));
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  auto failed = logs_->With("batch processing");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(failed[0].Get("err"), "getting server list: unavailable: no upstream");
  EXPECT_EQ(LoopSleeps(clock_), std::vector<Clock::Duration>{3s});
  clock_.Advance(3s);
  ASSERT_TRUE(service_->WaitForSubmits(1));
  ASSERT_TRUE(logs_->WaitFor("batch processing", 2));
  auto done = logs_->With("batch processing")[1];
  EXPECT_EQ(done.level, log::Level::kInfo);
  EXPECT_EQ(done.Get("count"), "3");
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

TEST_F(LoopTest, OnceModeEndsAfterAnEmptyBatch) {
  cmd_->Once = true;
  Start();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(service_->ServersRequests().size(), 1u);
  EXPECT_EQ(logs_->Count("asked to only run once"), 1u);
  EXPECT_EQ(logs_->Count("backoff error"), 0u);
  EXPECT_TRUE(LoopSleeps(clock_).empty());
}

// A once pass whose every batch attempt failed reports that, instead of
// ending as if it had done its work; a pass that got one batch through
// after failures succeeds. With no jitter the backoff gives up after 14
// pauses (see EmptyBatchesArePolledWithGrowingPauses).
TEST_F(LoopTest, OnceModeFailsWhenNoBatchWasSubmittedBeforeTheBackoffGaveUp) {
  struct Case {
    const char* name;
    std::function<void(FakeMonitorService&)> script;
    size_t pauses;
    const char* error;  // the last attempt's error, which the pass ends with; null: success
  };
  const Case cases[] = {
      {"the server list fails",
       [](FakeMonitorService& s) {
         s.SetDefaultServers(
             [](const Context&) -> Result<v2::GetServersResponse> { return Error::New("unavailable: no upstream"); });
       },
       14, "getting server list: unavailable: no upstream"},
      {"every submission fails",
       [](FakeMonitorService& s) {
         s.SetDefaultServers([](const Context&) -> Result<v2::GetServersResponse> { return MakeBatch(1); });
         for (int i = 0; i < 15; ++i) {
           s.QueueSubmit([](const Context&, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
             return Error::New("unavailable: submission lost");
           });
         }
       },
       14, "unavailable: submission lost"},
      {"the second attempt submits",
       [](FakeMonitorService& s) {
         s.QueueServers(
             [](const Context&) -> Result<v2::GetServersResponse> { return Error::New("unavailable: no upstream"); });
         s.QueueBatch(MakeBatch(2));
       },
       1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeMonitorService>();
    service_->SetConfig(MakeConfig());
    c.script(*service_);
    const size_t once_before = logs_->Count("asked to only run once");
    const size_t backoff_before = logs_->Count("backoff error");
    const size_t sleeps_before = LoopSleeps(clock_).size();
    {
      std::lock_guard l(mu_);
      done_ = false;
    }
    cmd_->Once = true;
    Start();
    for (size_t i = 0; i < c.pauses; ++i) {
      ASSERT_TRUE(::quorvel::testing::Eventually([&] { return LoopSleeps(clock_).size() > sleeps_before + i; }))
          << i << "\n" << logs_->Dump();
      ASSERT_TRUE(clock_.WaitForSleepers(2));  // the loop's pause and the fetch task's hour
      clock_.Advance(LoopSleeps(clock_).back());
    }
    Error err = Finish();
    EXPECT_EQ(LoopSleeps(clock_).size() - sleeps_before, c.pauses);
    EXPECT_EQ(logs_->Count("asked to only run once") - once_before, 1u);
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(logs_->Count("backoff error") - backoff_before, 0u);
      EXPECT_EQ(service_->Submits().size(), 1u);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind("no batch submitted: ", 0), 0u) << err.message();
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(logs_->Count("backoff error") - backoff_before, 1u);
      EXPECT_EQ(service_->ServersRequests().size(), c.pauses + 1);
    }
  }
}

// A once or sanity-only pass that gets no configuration with base checks
// (the monitor API failing, or answering without them) ends after its
// limit with the reason instead of waiting like the service.
TEST_F(LoopTest, ASinglePassWithoutAConfigurationEndsAfterItsLimit) {
  struct Case {
    const char* name;
    bool sanity_only;
    bool base_checks;
    bool fail;
    const char* reason;
  };
  const Case cases[] = {
      {"once, the monitor API failing", false, true, true, "unavailable: no upstream"},
      {"sanity-only, the monitor API failing", true, true, true, "unavailable: no upstream"},
      {"once, no base checks", false, false, false, "the configuration has no base checks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = std::make_shared<FakeMonitorService>();
    service_->SetConfig(MakeConfig(c.base_checks));
    for (int i = 0; c.fail && i < 20; ++i) {
      service_->QueueConfig(
          [](const Context&) -> Result<v2::GetConfigResponse> { return Error::New("unavailable: no upstream"); });
    }
    {
      std::lock_guard l(mu_);
      done_ = false;
    }
    cmd_->Once = !c.sanity_only;
    cmd_->SanityOnly = c.sanity_only;
    Start();
    ASSERT_TRUE(::quorvel::testing::Eventually([&] { return !service_->ConfigRequests().empty(); }));
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the fetch task, after its first answer
    clock_.Advance(kSinglePassConfigLimit - 1s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    {
      std::lock_guard l(mu_);
      EXPECT_FALSE(done_);
    }
    clock_.Advance(1s);
    Error err = Finish();
    EXPECT_EQ(err.message(), std::string("no configuration with base checks after 2m0s: ") + c.reason);
    EXPECT_TRUE(service_->ServersRequests().empty());
  }
}

TEST_F(LoopTest, OnceModeWithAFailingLocalClockWaitsTheSuggestedPauseAndFetchesNothing) {
  cmd_->Once = true;
  local_->ok = false;
  local_->next_check_in_ns = std::chrono::nanoseconds(90s + 400ms).count();
  Start();
  ASSERT_TRUE(logs_->WaitFor("local clock might not be okay"));
  EXPECT_EQ(logs_->With("local clock might not be okay")[0].Get("waiting"), "1m30s");
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  {
    std::lock_guard l(mu_);
    EXPECT_FALSE(done_);
  }
  clock_.Advance(90s + 400ms);
  EXPECT_TRUE(Finish().ok());
  EXPECT_TRUE(service_->ServersRequests().empty());
  EXPECT_EQ(logs_->Count("asked to only run once"), 1u);
}

TEST_F(LoopTest, SanityOnlyReportsTheLocalClockVerdict) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    local_->ok = ok;
    cmd_->SanityOnly = true;
    done_ = false;
    Start();
    Error err = Finish();
    if (ok) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(logs_->Count("local clock ok"), 1u);
    } else {
      EXPECT_EQ(err.message(), "health check failed");
      EXPECT_EQ(logs_->Count("local clock not ok"), 1u);
    }
  }
  EXPECT_TRUE(service_->ServersRequests().empty());
}

TEST_F(LoopTest, CancellationWhileWaitingForActivationEndsWithoutError) {
  app_.SetProtocols(V4("pending"), V6());
  Start();
  ASSERT_TRUE(logs_->WaitFor("protocol is inactive, waiting for activation"));
  // A change that leaves the protocol inactive keeps it waiting.
  ASSERT_TRUE(app_.WaitForWaiters(2));  // the fetch task's and the activation wait's
  app_.Notify();
  ASSERT_TRUE(logs_->WaitFor("protocol still inactive, continuing to wait"));
  cancel_();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(logs_->Count("context cancelled while waiting for activation"), 1u);
  EXPECT_TRUE(service_->ServersRequests().empty());
}

TEST_F(LoopTest, ActivationWhileWaitingStartsTheBatches) {
  app_.SetProtocols(V4("testing-soon"), V6());
  Start();
  ASSERT_TRUE(logs_->WaitFor("protocol is inactive, waiting for activation"));
  ASSERT_TRUE(app_.WaitForWaiters(2));
  app_.SetProtocols(V4("testing"), V6());
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  EXPECT_EQ(logs_->Count("protocol is now active"), 1u);
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

// The activation lands right after the loop has read the status: a waiter
// registered only after that read would never hear of it.
TEST_F(LoopTest, ActivationRightAfterTheStatusReadIsNotLost) {
  app_.SetProtocols(V4("pending"), V6());
  std::atomic<bool> activated{false};
  app_.after_read = [&](const std::string& protocol) {
    if (protocol == "v4" && !activated.exchange(true)) app_.SetProtocols(V4("active"), V6());
  };
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1, 5s)) << logs_->Dump();
  EXPECT_EQ(logs_->Count("protocol is now active"), 1u);
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

// A MonitorLoop for fetchConfig alone: nothing runs until Run.
struct FetchFixture {
  explicit FetchFixture(state::IPConfig setting = V4()) : app(V4(), V6()) {
    auto [root, sink] = testing::LoggingContext();
    ctx = root;
    logs = sink;
    LoopDeps deps;
    deps.clock = &clock;
    loop = std::make_unique<MonitorLoop>(setting, service, shared, app, metrics::Registry(), log::FromContext(ctx),
                                         LoopMode{}, deps);
  }

  FakeClock clock;
  FakeAppConfig app;
  Context ctx;
  std::shared_ptr<testing::CaptureHandler> logs;
  std::shared_ptr<FakeMonitorService> service = std::make_shared<FakeMonitorService>();
  checkconfig::Configger shared;
  std::unique_ptr<MonitorLoop> loop;
};

TEST(FetchConfigTest, ErrorsAreLoggedByKind) {
  struct Case {
    std::string error;
    std::string logged;
  };
  const Case cases[] = {
      {"x509: SSL certificate problem: certificate has expired", "TLS certificate error - check server certificate validity"},
      {"x509: SSL certificate problem: unable to get local issuer certificate", "could not get config, http error"},
      {"tls: error:0A000415:SSL routines::sslv3 alert certificate expired",
       "TLS certificate error - check server certificate validity"},
      {"unavailable: read: connection reset by peer", "could not get config, http error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FetchFixture f;
    f.service->QueueConfig([&](const Context&) -> Result<v2::GetConfigResponse> { return Error::New(c.error); });
    auto r = f.loop->fetchConfig(f.ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    ASSERT_EQ(f.logs->Count(c.logged), 1u) << f.logs->Dump();
    EXPECT_EQ(f.logs->With(c.logged)[0].Get("monitor_ip"), "198.51.100.1");
  }
}

TEST(FetchConfigTest, AsksForTheMonitorAddress) {
  FetchFixture f(V6());
  f.service->QueueConfig([](const Context&) -> Result<v2::GetConfigResponse> { return MakeConfig(); });
  auto r = f.loop->fetchConfig(f.ctx);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(f.service->ConfigRequests().size(), 1u);
  EXPECT_EQ(f.service->ConfigRequests()[0].mon_id(), "2001:db8:1::1");

  FetchFixture absent(state::IPConfig{"active", std::nullopt});
  auto none = absent.loop->fetchConfig(absent.ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "not configured");
  EXPECT_EQ(absent.logs->Count("not configured"), 1u);
  EXPECT_TRUE(absent.service->ConfigRequests().empty());
}

// The request ends after 35 s on the loop's clock: a peer that never
// answers holds the fetch no longer than that, and no test waits for it.
TEST(FetchConfigTest, AHangingRequestEndsAtTheDeadlineOfTheLoopsClock) {
  FetchFixture f;
  const Clock::SteadyTime start = f.clock.Now();
  f.service->QueueConfig([&](const Context& c) -> Result<v2::GetConfigResponse> {
    EXPECT_EQ(c.Deadline(), std::optional(start + kConfigRequestTimeout));
    // Advance() runs the due timers before it returns.
    f.clock.Advance(kConfigRequestTimeout - 1ms);
    EXPECT_FALSE(c.Done());
    f.clock.Advance(1ms);
    EXPECT_TRUE(c.Done());
    return c.Err();
  });
  auto r = f.loop->fetchConfig(f.ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().message();
  EXPECT_EQ(f.logs->Count("could not get config, http error"), 1u);
  EXPECT_FALSE(f.ctx.Done());
}

TEST(RedactedConfigTest, TheBrokerTokenNeverReachesTheLog) {
  v2::GetConfigResponse c = MakeConfig();
  c.mutable_mqtt_config()->set_jwt("secret.jwt.token");
  c.mutable_mqtt_config()->set_host("mqtt.test.quorvel.example");
  const std::string text = messages::ConfigText(RedactedConfig(c));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret.jwt.token")));
  EXPECT_THAT(text, HasSubstr("mqtt.test.quorvel.example"));
  EXPECT_EQ(c.mqtt_config().jwt(), "secret.jwt.token");  // the original is untouched
}

}  // namespace
}  // namespace quorvel::run

namespace quorvel::run {
namespace {

// A batch request that never comes back wedges the loop: once the attempt's
// bound has passed, the service manager gets no more watchdog pings.
TEST_F(LoopTest, AWedgedBatchStopsTheWatchdogPings) {
  quorvel::testing::NotifyListener manager;
  ASSERT_TRUE(manager.ok());
  service_->QueueServers([](const Context& ctx) -> Result<v2::GetServersResponse> {
    ctx.Wait();  // hangs until the test ends
    return ctx.Err();
  });
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the fetch task's hourly wait

  service::ReporterOptions options;
  options.clock = &clock_;
  options.watchdog = 20s;
  service::ServiceReporter reporter(status_, liveness_, options, log::FromContext(ctx_));
  size_t sleeps = clock_.SleepHistory().size();
  ASSERT_FALSE(reporter.Start());
  ASSERT_TRUE(clock_.WaitForSleepCalls(++sleeps));
  EXPECT_THAT(manager.Drain(), ::testing::Contains(HasSubstr("WATCHDOG=1")));

  clock_.Advance(kAttemptProgressBound + 1s);
  ASSERT_TRUE(clock_.WaitForSleepCalls(++sleeps));
  EXPECT_THAT(manager.Drain(), ::testing::Not(::testing::Contains(HasSubstr("WATCHDOG=1"))));
  EXPECT_THAT(liveness_.Overdue(), ::testing::ElementsAre("v4 monitor loop"));
  EXPECT_EQ(logs_->Count("no progress, stopping watchdog pings"), 1u);
  // The stop cuts the hanging request once the batch's grace has passed.
  cancel_();
  clock_.Advance(kStopMeasureGrace + kStopSubmitGrace);
  EXPECT_TRUE(Finish().ok());
}

// Polling for work under the backoff is progress, however long no work
// comes: the promise made before each wait covers the longest one.
TEST_F(LoopTest, ALoopPollingForWorkStaysAlive) {
  Start();
  ASSERT_TRUE(clock_.WaitForSleepCalls(2));  // the fetch task's hour and the first backoff wait
  Clock::Duration waited{0};
  while (waited < 30min) {  // past the 15-minute backoff and into the next
    const size_t sleeps = clock_.SleepHistory().size();
    const Clock::Duration wait = LoopSleeps(clock_).back();
    // Just before the wait ends, the loop's promise still holds.
    clock_.Advance(wait - 1s);
    ASSERT_THAT(liveness_.Overdue(), ::testing::IsEmpty()) << "after " << (waited + wait - 1s).count() << " ns";
    clock_.Advance(1s);
    waited += wait;
    ASSERT_TRUE(clock_.WaitForSleepCalls(sleeps + 1));
  }
  EXPECT_GT(service_->ServersRequests().size(), 12u);
}

TEST_F(LoopTest, ReportsEachSubmissionsOutcomeAndTheClockVerdict) {
  service_->QueueBatch(MakeBatch(3));
  service_->QueueBatch(MakeBatch(2));
  service_->QueueSubmit([](const Context&, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
    v2::SubmitResultsResponse ok;
    ok.set_ok(true);
    return ok;
  });
  service_->QueueSubmit([](const Context&, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
    return Error::New("service unavailable");
  });
  Start();
  ASSERT_TRUE(service_->WaitForSubmits(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ASSERT_TRUE(::quorvel::testing::Eventually([&] {
    auto s = status_.Snapshot();
    return !s.protocols.empty() && s.protocols[0].batches_submitted == 1;
  }));
  const service::WallTime first = clock_.WallNow();
  // The second batch follows the first at once; its submission fails.
  ASSERT_TRUE(service_->WaitForSubmits(2));
  ASSERT_TRUE(::quorvel::testing::Eventually([&] { return status_.Snapshot().protocols[0].batches_failed == 1; }));

  const service::ProtocolStatus p = status_.Snapshot().protocols[0];
  EXPECT_EQ(p.label, "v4");
  EXPECT_EQ(p.state, "measuring");
  EXPECT_EQ(p.clock_ok, true);
  EXPECT_EQ(p.results_submitted, 3u);
  EXPECT_EQ(p.results_failed, 2u);
  EXPECT_EQ(p.last_submission, first);
  EXPECT_EQ(p.last_batch_results, 0);
}

TEST_F(LoopTest, ReportsAFailingLocalClock) {
  local_->ok = false;
  local_->next_check_in_ns = std::chrono::nanoseconds(30min).count();  // longer than an attempt's bound
  Start();
  ASSERT_TRUE(logs_->WaitFor("local clock might not be okay"));
  ASSERT_TRUE(::quorvel::testing::Eventually([&] {
    auto s = status_.Snapshot();
    return !s.protocols.empty() && s.protocols[0].clock_ok == false;
  }));
  EXPECT_EQ(status_.Snapshot().protocols[0].state, "local clock not ok");
  EXPECT_TRUE(service_->ServersRequests().empty());
  // Waiting out the clock's pause is not a wedge.
  // (Looked at just before the pause ends, while the loop still sleeps.)
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  clock_.Advance(30min - 1s);
  EXPECT_THAT(liveness_.Overdue(), ::testing::IsEmpty());
}

TEST_F(LoopTest, WaitingForActivationIsNotAWedge) {
  app_.SetProtocols(V4("pending"), V6());
  Start();
  ASSERT_TRUE(logs_->WaitFor("protocol is inactive, waiting for activation"));
  EXPECT_EQ(status_.Snapshot().protocols.at(0).state, "waiting for activation");
  // Hour by hour, so that the fetch task keeps its own promise meanwhile.
  for (size_t hour = 1; hour <= 5; ++hour) {
    ASSERT_TRUE(clock_.WaitForSleepCalls(hour));
    clock_.Advance(1h);
  }
  ASSERT_TRUE(clock_.WaitForSleepCalls(6));
  EXPECT_THAT(liveness_.Overdue(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorvel::run

namespace quorvel::run {
namespace {

// A point in the batch that the test holds: the code under test reports
// arriving and waits until the test lets it go on.
class HeldStep {
 public:
  void ArriveAndWait() {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
  }
  bool WaitArrived(int n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return arrived_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

using quorvel::testing::ScriptedCheck;

class StopTest : public LoopTest {
 protected:
  StopTest() {
    // As the frame makes them: the first signal ends ctx_ (an orderly
    // stop), the second its immediate-stop context.
    auto [immediate, stop_now] = WithCancel(ctx_);
    auto [orderly, stop] = WithCancel(immediate);
    ctx_ = WithValue(orderly, kImmediateStop, immediate);
    stop_ = stop;
    stop_now_ = stop_now;
  }
  // Rebuilds the command once the test has changed deps_.
  void Rebuild() { cmd_ = std::make_unique<MonitorCommand>(deps_); }

  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& r : logs_->Records())
      if (r.level == log::Level::kError) out.push_back(r.message);
    return out;
  }

  CancelFunc stop_;
  CancelFunc stop_now_;
};

// A stop at any point of a batch lets it finish: every server measured, one
// submission, no new batch, and no error logged.
TEST_F(StopTest, AnOrderlyStopAtEachPhaseSubmitsTheWholeBatch) {
  for (const std::string phase : {"getting servers", "measuring", "submitting"}) {
    SCOPED_TRACE(phase);
    auto [root, sink] = testing::LoggingContext();
    logs_ = sink;
    auto [immediate, stop_now] = WithCancel(root);
    auto [orderly, stop] = WithCancel(immediate);
    ctx_ = WithValue(orderly, kImmediateStop, immediate);
    service_ = std::make_shared<FakeMonitorService>();
    service_->SetConfig(MakeConfig());
    done_ = false;

    HeldStep held;
    service_->QueueServers([&](const Context&) -> Result<v2::GetServersResponse> {
      if (phase == "getting servers") held.ArriveAndWait();
      return MakeBatch(3);
    });
    // Checks under way at the stop finish (on the clock) and are submitted.
    ScriptedCheck answer = ScriptedCheck::Answer();
    if (phase == "measuring") answer.delay = 1s;
    checker_.Default(answer);
    const size_t checks_before = checker_.Calls().size();
    service_->QueueSubmit([&](const Context& ctx, const v2::SubmitResultsRequest&) -> Result<v2::SubmitResultsResponse> {
      if (phase == "submitting") held.ArriveAndWait();
      if (ctx.Done()) return ctx.Err();
      v2::SubmitResultsResponse ok;
      ok.set_ok(true);
      return ok;
    });
    Rebuild();
    Start();
    if (phase == "measuring") {
      ASSERT_TRUE(quorvel::testing::Eventually([&] { return checker_.Calls().size() >= checks_before + 3; }, 10s, 5ms));
      stop();
      clock_.Advance(1s);
    } else {
      ASSERT_TRUE(held.WaitArrived());
      stop();
      held.Release();
    }
    EXPECT_TRUE(Finish().ok());
    stop_now();

    const auto submits = service_->Submits();
    ASSERT_EQ(submits.size(), 1u) << logs_->Dump();
    EXPECT_EQ(submits[0].list_size(), 3);
    for (const auto& status : submits[0].list()) EXPECT_EQ(status.error(), "") << status.ShortDebugString();
    EXPECT_EQ(service_->ServersRequests().size(), 1u);  // no new batch after the stop
    EXPECT_THAT(Errors(), ::testing::IsEmpty()) << logs_->Dump();
  }
}

// Checks still under way when the grace has passed are cut short; the
// servers they were measuring are left out, not reported as silent.
TEST_F(StopTest, ServersNotMeasuredWithinTheGraceAreNotReported) {
  // One server answers; the others' checks last until the grace cuts them.
  ScriptedCheck held;
  held.until_ended = true;
  checker_.Default(held);
  checker_.Script(*IPAddress::Parse("198.18.0.1"), ScriptedCheck::Answer());
  Rebuild();
  service_->QueueBatch(MakeBatch(3));
  Start();
  ASSERT_TRUE(quorvel::testing::Eventually([&] { return checker_.Calls().size() >= 3; }, 10s, 5ms));
  stop_();
  clock_.Advance(kStopMeasureGrace);
  EXPECT_TRUE(Finish().ok());

  const auto submits = service_->Submits();
  ASSERT_EQ(submits.size(), 1u) << logs_->Dump();
  ASSERT_EQ(submits[0].list_size(), 1);
  EXPECT_EQ(messages::GetIP(submits[0].list(0)).String(), "198.18.0.1");
  // The count logged is what was submitted, not what was handed out.
  const auto processed = logs_->With("batch processing");
  ASSERT_EQ(processed.size(), 1u) << logs_->Dump();
  EXPECT_EQ(processed[0].Get("count"), "1");
  EXPECT_THAT(Errors(), ::testing::IsEmpty()) << logs_->Dump();
}

// When the grace cut every check, nothing is submitted and no count logged.
TEST_F(StopTest, ABatchWithNothingMeasuredIsNotSubmitted) {
  ScriptedCheck held;
  held.until_ended = true;
  checker_.Default(held);
  Rebuild();
  service_->QueueBatch(MakeBatch(3));
  Start();
  ASSERT_TRUE(quorvel::testing::Eventually([&] { return checker_.Calls().size() >= 3; }, 10s, 5ms));
  stop_();
  clock_.Advance(kStopMeasureGrace);
  EXPECT_TRUE(Finish().ok());
  EXPECT_TRUE(service_->Submits().empty());
  EXPECT_EQ(logs_->Count("batch processing"), 0u) << logs_->Dump();
  EXPECT_THAT(Errors(), ::testing::IsEmpty()) << logs_->Dump();
}

// A second signal stops at once: the batch under way is dropped.
TEST_F(StopTest, ASecondSignalStopsAtOnce) {
  ScriptedCheck endless;  // a check that only its context ends
  endless.until_ended = true;
  checker_.Default(endless);
  Rebuild();
  service_->QueueBatch(MakeBatch(2));
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  stop_();
  stop_now_();  // no clock advances: nothing waits for the grace
  EXPECT_TRUE(Finish().ok());
  EXPECT_TRUE(service_->Submits().empty());
  EXPECT_THAT(Errors(), ::testing::IsEmpty()) << logs_->Dump();
}

}  // namespace
}  // namespace quorvel::run
