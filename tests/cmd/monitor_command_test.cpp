// The monitor command's start-up and its protocol tasks, with a fake state
// object, a fake monitor API and a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "messages/ip.h"
#include "cmd/monitor_command.h"
#include "run/run_fakes.h"
#include "support/scripted_checker.h"
#include "support/eventually.h"

namespace quorvel::run {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppConfig;
using testing::FakeLocalCheck;
using testing::FakeMonitorService;
namespace v2 = monitor::v2;

// The Parse result is dereferenced without a check, which holds because the literal is a valid
// address. The tests key their request counts on the same text, so a change here has to be made
// there too.
state::IPConfig V4(const std::string& status = "active") { return {status, *IPAddress::Parse("198.51.100.1")}; }
state::IPConfig V6(const std::string& status = "active") { return {status, *IPAddress::Parse("2001:db8:1::1")}; }

// Answers GetConfig with the address the request names.
Result<v2::GetConfigResponse> ConfigFor(const std::string& mon_id) {
  v2::GetConfigResponse c;
  c.set_samples(3);
  // The bytes come from parsing mon_id, so the fake works only while the command sends the plain
  // address text as its monitor id; the dereference relies on that.
  c.set_ip_bytes(IPAddress::Parse(mon_id)->Bytes());
  c.add_base_checks(mon_id.find(':') == std::string::npos ? "198.51.100.11" : "2001:db8:1::11");
  return c;
}

// Both protocol tasks share one service. Counting the recorded requests by mon_id is what lets a
// test say which protocol reached the API and how often.
class PerAddressService : public FakeMonitorService {
 public:
  Result<api::Response<v2::GetConfigResponse>> GetConfig(
      const Context& ctx, const api::Request<v2::GetConfigRequest>& req) const override {
    // The base call goes first so that the request is recorded, and so that an error from the base
    // wins over the answer made here.
    auto r = FakeMonitorService::GetConfig(ctx, req);  // recorded
    if (!r.ok()) return r;
    auto c = ConfigFor(req.msg.mon_id());
    return api::Response<v2::GetConfigResponse>{*c, {}, {}};
  }
  size_t ServersRequestsFor(const std::string& mon_id) const {
    size_t n = 0;
    for (const auto& r : ServersRequests()) n += r.mon_id() == mon_id;
    return n;
  }
  size_t ConfigRequestsFor(const std::string& mon_id) const {
    size_t n = 0;
    for (const auto& r : ConfigRequests()) n += r.mon_id() == mon_id;
    return n;
  }
};

// A monitor whose certificate the monitor API refuses: its refusal handling
// replaces the certificate once a refusal came, then wakes the change
// waiters as an installed certificate does, and runs on until its context
// ends.
class RefusedCertificateApp : public FakeAppConfig {
 public:
  using FakeAppConfig::FakeAppConfig;

  // The monitor API refused the certificate.
  void Refuse() {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // block. The flag is never reset, so further calls change nothing.
    std::lock_guard l(refusal_mu_);
    refused_ = true;
    refusal_cv_.notify_all();
  }
  bool Replaced() const { return replaced_.load(); }

  Error ReplaceRefusedCertificates(const Context& ctx) override {
    ++watches;
    // Ending the context does not touch refusal_cv_, so this callback has to wake the waits below.
    // It is registered before this thread takes refusal_mu_, because the callback locks the same
    // non-recursive mutex; declared before l, it is also destroyed after l has been released.
    CancelRegistration on_end = ctx.OnCancel([this] {
      std::lock_guard l(refusal_mu_);
      refusal_cv_.notify_all();
    });
    std::unique_lock l(refusal_mu_);
    // If the context ends after a refusal came, refused_ still holds and the replacement is
    // carried out; without a refusal the wait ends with the context alone.
    refusal_cv_.wait(l, [&] { return refused_ || ctx.Done(); });
    if (refused_) {
      // Set before Notify, so that a task woken by it and retrying finds Replaced() true and is
      // not refused again.
      replaced_ = true;
      // The mutex is released around Notify so that whatever it runs or wakes can take
      // refusal_mu_, for example through Refuse.
      l.unlock();
      Notify();
      l.lock();
    }
    refusal_cv_.wait(l, [&] { return ctx.Done(); });
    // Reached only once the context is done, so a count of 1 shows that the caller really ended
    // the handling.
    ++watches_ended;
    return Error();
  }

  std::atomic<int> watches{0};
  std::atomic<int> watches_ended{0};

 private:
  std::mutex refusal_mu_;
  std::condition_variable refusal_cv_;
  bool refused_ = false;
  std::atomic<bool> replaced_{false};
};

// Refuses every configuration call until the certificate was replaced.
class RefusingService : public PerAddressService {
 public:
  explicit RefusingService(RefusedCertificateApp& app) : app_(app) {}
  Result<api::Response<v2::GetConfigResponse>> GetConfig(
      const Context& ctx, const api::Request<v2::GetConfigRequest>& req) const override {
    // Both protocols can get past this test before the replacement lands, so the number of
    // refusals varies from run to run and is at least one.
    if (!app_.Replaced()) {
      ++refusals;
      app_.Refuse();
      return Error::New("unavailable: tls: the server refused the client certificate: alert unknown CA");
    }
    return PerAddressService::GetConfig(ctx, req);
  }
  mutable std::atomic<int> refusals{0};

 private:
  // A plain reference: the app has to outlive the calls made through this service. The test keeps
  // it alive in app_.
  RefusedCertificateApp& app_;
};

// Runs the command on its own thread, runner_, while the test body steers it through the fakes,
// the clock and cancel_. A test either calls RunToEnd, or Start, some steering and then Finish.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    auto [root, sink] = testing::LoggingContext();
    logs_ = sink;
    auto [ctx, cancel] = WithCancel(root);
    ctx_ = ctx;
    cancel_ = cancel;
    app_ = std::make_shared<FakeAppConfig>(V4(), V6());
    app_->AsRegisteredMonitor();
    service_ = std::make_shared<PerAddressService>();
    local_ = std::make_shared<FakeLocalCheck::Shared>();
    deps_.clock = &clock_;
    deps_.random = [] { return 0.5; };
    deps_.new_local_check = FakeLocalCheck::Factory(local_);
    // service_ is read when the client is made, not when the fixture is built, so a test may put
    // another service in place before Start.
    deps_.new_client = [this](const Context& ctx, const std::string& tls_name,
                              std::shared_ptr<api::AuthProvider>) -> Result<api::APIClient> {
      clients_created_++;
      tls_name_ = tls_name;
      return api::APIClient{ctx, service_};
    };
    deps_.init_tracing = [this](const Context&, depenv::DeploymentEnvironment env,
                                std::shared_ptr<api::AuthProvider>) -> Result<telemetry::TpShutdownFunc> {
      tracing_env_ = env;
      if (tracing_error_) return tracing_error_;
      // The shutdown fails in every test, so each run that set up tracing also shows that this
      // error does not become the command's result.
      return telemetry::TpShutdownFunc([this](const Context&) {
        tracing_shutdowns_++;
        return Error::New("exporter flush failed");
      });
    };
    // The batches share the command's clock, so one Advance moves both.
    deps_.batch.clock = &clock_;
    deps_.batch.checker = &checker_;
    // Handed over once, here: a test that replaces app_ has to assign in_.Config again, or the
    // command keeps using the old object.
    in_.Config = app_;
    in_.DeployEnv = depenv::DeploymentEnvironment::kTest;
  }
  ~CommandTest() override {
    // A failed ASSERT leaves the test body with Run still going. Cancelling first lets the join
    // end, and destroying a thread that is still joinable would terminate the process.
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void Start() {
    // Assigning to a joinable thread terminates the process, so a second Start needs a Finish
    // before it. The command is built anew from deps_ and in_ each time, so changes between runs
    // take effect.
    runner_ = std::thread([this] {
      MonitorCommand cmd(deps_);
      Error err = cmd.Run(ctx_, in_);
      std::lock_guard l(mu_);
      result_ = err;
      done_ = true;
    });
  }
  Error Finish(std::chrono::seconds limit = 10s) {
    // done_ has to be false again before a repeated run. Left true, this wait would succeed at
    // once and the join below would block without any limit.
    const bool returned = ::quorvel::testing::Eventually(
        [&] {
          std::lock_guard l(mu_);
          return done_;
        },
        limit);
    if (!returned) {
      ADD_FAILURE() << "Run did not return\n" << logs_->Dump();
      // Lets the join below end; the context stays cancelled for the rest of the test.
      cancel_();
    }
    runner_.join();
    // Read without the mutex: the join has already ordered the thread's writes before this.
    return result_;
  }
  Error RunToEnd() {
    Start();
    return Finish();
  }

  FakeClock clock_;
  quorvel::testing::ScriptedChecker checker_{&clock_};
  std::shared_ptr<testing::CaptureHandler> logs_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<FakeAppConfig> app_;
  std::shared_ptr<PerAddressService> service_;
  std::shared_ptr<FakeLocalCheck::Shared> local_;
  RunDeps deps_;
  MonitorInputs in_;
  std::atomic<int> clients_created_{0};
  std::string tls_name_;
  Error tracing_error_;
  depenv::DeploymentEnvironment tracing_env_ = depenv::DeploymentEnvironment::kUndefined;
  std::atomic<int> tracing_shutdowns_{0};
  std::thread runner_;
  // Guards done_ and result_, which the command's thread writes while Finish polls.
  std::mutex mu_;
  bool done_ = false;
  Error result_;
};

TEST_F(CommandTest, OnceWithBothProtocolsReturnsAfterOnePassEach) {
  in_.Once = true;
  EXPECT_TRUE(RunToEnd().ok());
  EXPECT_EQ(service_->ServersRequestsFor("198.51.100.1"), 1u);
  EXPECT_EQ(service_->ServersRequestsFor("2001:db8:1::1"), 1u);
  // One record per protocol, while the MQTT record below comes once per run.
  EXPECT_EQ(logs_->Count("asked to only run once"), 2u);
  EXPECT_EQ(logs_->Count("skipping mqtt client for once/sanity-only"), 1u);
  EXPECT_EQ(app_->manager_starts, 0);
  EXPECT_EQ(tls_name_, "mon1.test.mon.quorvel.example");
  auto start = logs_->With("starting quorvel-agent");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].Get("env"), "test");
  EXPECT_TRUE(start[0].Get("version").has_value());
  // Each protocol's records carry its label and address.
  for (const auto& e : logs_->With("starting monitor")) {
    EXPECT_TRUE((e.Get("ip_version") == "v4" && e.Get("monitor_ip") == "198.51.100.1") ||
                (e.Get("ip_version") == "v6" && e.Get("monitor_ip") == "2001:db8:1::1"))
        << e.Get("ip_version").value_or("") << " " << e.Get("monitor_ip").value_or("");
  }
}

// A single pass on a monitor that is not ready (no key, no certificate, no
// active protocol) ends after its limit with the reason, instead of
// waiting like the service; the service itself keeps waiting.
TEST_F(CommandTest, ASinglePassThatIsNotReadyEndsWithTheReason) {
  struct Case {
    bool once;
    bool sanity_only;
    std::function<void(FakeAppConfig&)> prepare;
    std::string reason;
  };
  // The reason is the first thing missing. Every row has pending protocols and the first lacks key
  // and certificate as well, so the order checked is key, certificate, protocol.
  const Case cases[] = {
      {true, false, [](FakeAppConfig& a) { a.key = ""; a.have_certificate = false; }, "no API key"},
      {false, true, [](FakeAppConfig& a) { a.have_certificate = false; }, "no client certificate"},
      {true, false, [](FakeAppConfig&) {}, "no protocol is active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    app_ = std::make_shared<FakeAppConfig>(V4("pending"), V6("pending"));
    app_->AsRegisteredMonitor();
    c.prepare(*app_);
    // Blocks until the context ends, so only the command's own limit can finish the wait.
    app_->wait_until_live = [](const Context& ctx) {
      ctx.Wait();
      return ctx.Err();
    };
    in_.Config = app_;
    in_.Once = c.once;
    in_.SanityOnly = c.sanity_only;
    {
      std::lock_guard l(mu_);
      done_ = false;
    }
    Start();
    // The limit's timer has to exist before the clock moves; set after the Advance, it would count
    // from the later time and never fire.
    ASSERT_TRUE(::quorvel::testing::Eventually([&] { return clock_.PendingTimers() > 0; }, 10s));
    clock_.Advance(kSinglePassReadyLimit);
    Error err = Finish();
    ASSERT_TRUE(err);
    // rfind with position 0 matches only at the start, so this is a prefix test and the message
    // may go on after the reason.
    EXPECT_EQ(err.message().rfind("not ready to monitor after 2m0s: " + c.reason, 0), 0u) << err.message();
    EXPECT_EQ(clients_created_.load(), 0);
  }

  // The service waits past that limit, until it is stopped.
  in_.Once = false;
  // app_ is still the one from the last case: pending protocols and a readiness wait that blocks.
  in_.SanityOnly = false;
  {
    std::lock_guard l(mu_);
    done_ = false;
  }
  Start();
  ASSERT_TRUE(::quorvel::testing::Eventually([&] { return app_->manager_starts.load() > 0; }, 10s));
  clock_.Advance(kSinglePassReadyLimit * 10);
  // This cancels the fixture's only context, so no further run can follow in this test.
  cancel_();
  // Ended by the stop, not by a limit: no error.
  EXPECT_FALSE(Finish());
}

// A single pass runs no configuration manager, yet a certificate the
// monitor API refuses is replaced within the pass, which then goes on with
// the new one; the refusal handling ends with the pass.
TEST_F(CommandTest, ASinglePassReplacesACertificateTheServiceRefuses) {
  for (bool sanity_only : {false, true}) {
    SCOPED_TRACE(sanity_only ? "sanity-only" : "once");
    // Made anew for each mode, because the replaced flag and the counters would otherwise carry
    // over from the first.
    auto app = std::make_shared<RefusedCertificateApp>(V4(), V6());
    app->AsRegisteredMonitor();
    auto service = std::make_shared<RefusingService>(*app);
    app_ = app;
    service_ = service;
    in_.Config = app;
    in_.Once = !sanity_only;
    in_.SanityOnly = sanity_only;
    {
      std::lock_guard l(mu_);
      done_ = false;
    }
    Error err = RunToEnd();
    EXPECT_FALSE(err) << err.message();
    EXPECT_GE(service->refusals.load(), 1);
    for (const char* address : {"198.51.100.1", "2001:db8:1::1"}) {
      // Sanity-only fetches the configuration, and so meets the refusal, but never asks for
      // servers.
      EXPECT_EQ(service->ServersRequestsFor(address), sanity_only ? 0u : 1u) << address;
    }
    // One watch serves the whole pass, not one per protocol. Its end is already counted when Run
    // has returned.
    EXPECT_EQ(app->watches.load(), 1);
    EXPECT_EQ(app->watches_ended.load(), 1);
    EXPECT_EQ(app->manager_starts.load(), 0);
  }
}

TEST_F(CommandTest, TracingIsShutDownOnTheWayOutAndItsErrorIsOnlyAWarning) {
  in_.Once = true;
  EXPECT_TRUE(RunToEnd().ok());
  EXPECT_EQ(tracing_env_, depenv::DeploymentEnvironment::kTest);
  EXPECT_EQ(tracing_shutdowns_.load(), 1);
  auto warned = logs_->With("Failed to shutdown tracing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
}

TEST_F(CommandTest, ATracingSetUpFailureIsLoggedAndTheRunGoesOnWithoutShutdown) {
  in_.Once = true;
  tracing_error_ = Error::New("no auth provider configured");
  EXPECT_TRUE(RunToEnd().ok());
  EXPECT_EQ(service_->ServersRequestsFor("198.51.100.1"), 1u);
  auto failed = logs_->With("tracing error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kError);
  EXPECT_EQ(tracing_shutdowns_.load(), 0);
  EXPECT_EQ(logs_->Count("Failed to shutdown tracing"), 0u);
}

TEST_F(CommandTest, SwitchedOffProtocolIsSkipped) {
  in_.Once = true;
  in_.IPv6 = false;
  EXPECT_TRUE(RunToEnd().ok());
  EXPECT_EQ(service_->ServersRequestsFor("198.51.100.1"), 1u);
  // Zero configuration requests, not just zero server requests: the protocol is skipped before it
  // touches the API.
  EXPECT_EQ(service_->ConfigRequestsFor("2001:db8:1::1"), 0u);
  auto skipped = logs_->With("skipping IPv6 monitor");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::kDebug);
  EXPECT_EQ(logs_->Count("skipping IPv4 monitor"), 0u);
}

TEST_F(CommandTest, ProtocolWithoutAddressIsNotConfiguredAndTheOtherGoesOn) {
  // Active but without an address, which is an error, unlike a pending protocol, which is waited
  // for.
  app_->SetProtocols(V4(), state::IPConfig{"active", std::nullopt});
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  ASSERT_TRUE(logs_->WaitFor("not configured"));
  auto nc = logs_->With("not configured");
  ASSERT_EQ(nc.size(), 1u);
  EXPECT_EQ(nc[0].level, log::Level::kError);
  EXPECT_EQ(nc[0].Get("ip_version"), "v6");
  // Equal to the total, so no server request came from any other address.
  EXPECT_EQ(service_->ServersRequestsFor("198.51.100.1"), service_->ServersRequests().size());
  cancel_();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(logs_->Count("shutting down monitor"), 1u);
}

TEST_F(CommandTest, InactiveProtocolWaitsWithoutTheAPIAndStartsOnActivation) {
  app_->SetProtocols(V4(), V6("pending"));
  Start();
  ASSERT_TRUE(service_->WaitForServersRequests(1));
  ASSERT_TRUE(logs_->WaitFor("protocol not active, waiting for activation"));
  EXPECT_EQ(service_->ConfigRequestsFor("2001:db8:1::1"), 0u);
  EXPECT_EQ(service_->ServersRequestsFor("2001:db8:1::1"), 0u);
  // The manager starts as its own task, before the readiness wait.
  EXPECT_TRUE(::quorvel::testing::Eventually([&] { return app_->manager_starts.load() > 0; }));
  EXPECT_EQ(app_->manager_starts.load(), 1);
  // Named after an internal type: a debug record, not an operator's one.
  auto manager = logs_->With("starting AppConfig manager early for file watching");
  ASSERT_EQ(manager.size(), 1u);
  EXPECT_EQ(manager[0].level, log::Level::kDebug);

  // The status "testing" starts a protocol just as "active" does.
  app_->SetProtocols(V4(), V6("testing"));
  ASSERT_TRUE(logs_->WaitFor("protocol is now active, starting monitor"));
  EXPECT_TRUE(::quorvel::testing::Eventually([&] { return service_->ServersRequestsFor("2001:db8:1::1") > 0; }));
  EXPECT_EQ(service_->ServersRequestsFor("2001:db8:1::1"), 1u);
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

// The command reads the settings before it starts the protocol tasks; an
// activation that lands right after that read still starts the protocol.
TEST_F(CommandTest, ActivationRightAfterTheStartUpReadIsNotLost) {
  app_->SetProtocols(V4(), V6("pending"));
  std::atomic<bool> activated{false};
  app_->after_read = [this, &activated](const std::string& protocol) {
    // exchange returns the old value, so only the first v6 read activates the protocol and later
    // reads leave the settings alone.
    if (protocol == "v6" && !activated.exchange(true)) app_->SetProtocols(V4(), V6("testing"));
  };
  Start();
  // EXPECT lets the test go on to Finish after a failure; the hook refers to the local activated,
  // so the thread has to be joined before this scope ends.
  EXPECT_TRUE(::quorvel::testing::Eventually([&] { return service_->ServersRequestsFor("2001:db8:1::1") > 0; }))
      << logs_->Dump();
  cancel_();
  EXPECT_TRUE(Finish().ok());
}

TEST_F(CommandTest, OnceDoesNotWaitForAnInactiveProtocol) {
  in_.Once = true;
  app_->SetProtocols(V4(), V6("pending"));
  EXPECT_TRUE(RunToEnd().ok());
  EXPECT_EQ(service_->ServersRequestsFor("198.51.100.1"), 1u);
  EXPECT_EQ(service_->ConfigRequestsFor("2001:db8:1::1"), 0u);
  auto skipped = logs_->With("protocol not active, not waiting for activation in once or sanity-only mode");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Get("ip_version"), "v6");
}

TEST_F(CommandTest, TerminationDuringTheReadinessWaitIsNoError) {
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  app_->wait_until_live = [waiting](const Context& ctx) {
    *waiting = true;
    ctx.Wait();
    // Returns no error although the context ended, so the command has to notice the cancellation
    // itself instead of going on to create a client.
    return Error();
  };
  Start();
  // Cancel only once the command really sits in the readiness wait.
  ASSERT_TRUE(::quorvel::testing::Eventually([&] { return waiting->load(); }));
  cancel_();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(logs_->Count("skipping monitor, context done"), 1u);
  EXPECT_EQ(clients_created_, 0);
}

TEST_F(CommandTest, StartUpFailuresEndTheCommand) {
  app_->wait_until_live = [](const Context&) { return Error::New("load failed: disk on fire"); };
  Error err = RunToEnd();
  EXPECT_EQ(err.message(), "waiting for config: load failed: disk on fire");

  // No lock is needed, since Finish has joined the only other thread that uses done_.
  done_ = false;
  app_->wait_until_live = [](const Context&) { return Error(); };
  deps_.new_client = [](const Context&, const std::string&, std::shared_ptr<api::AuthProvider>) -> Result<api::APIClient> {
    return Error::New("no monitor API for this name");
  };
  err = RunToEnd();
  EXPECT_EQ(err.message(), "could not setup API: no monitor API for this name");
}

TEST_F(CommandTest, SanityOnlyFailsWithTheHealthCheck) {
  in_.SanityOnly = true;
  local_->ok = false;
  Error err = RunToEnd();
  EXPECT_EQ(err.message(), "health check failed");
  EXPECT_EQ(logs_->Count("monitor error"), 1u);
  EXPECT_TRUE(service_->ServersRequests().empty());

  done_ = false;
  local_->ok = true;
  EXPECT_TRUE(RunToEnd().ok());
  // logs_ spans both runs: the failed one added no such record, the second added one for each
  // protocol.
  EXPECT_EQ(logs_->Count("local clock ok"), 2u);
}

}  // namespace
}  // namespace quorvel::run
