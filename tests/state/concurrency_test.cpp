// Reload task, waits, fetches and accessors at once (meant for ThreadSanitizer).
#include <atomic>
#include <thread>

#include "metrics/registry.h"
#include "state/app_config.h"
#include "state/config_manager.h"
#include "state_test_support.h"
#include "support/eventually.h"

namespace quorvel::state {
namespace {

// One AppConfig is shared by the manager thread and five workers: a key setter, a fetcher, a
// reader of accessors, a waiter and a writer of the state file. The loops are bounded, so the
// workers end by themselves, while the manager runs until its context is cancelled.
TEST(StateConcurrency, ManagerWaitsAccessorsAndWritersTogether) {
  metrics::Registry registry;  // outlives the state object whose gauge it holds
  testing::TempDir dir;
  testing::LogCapture logs;
  auto transport = std::make_shared<testing::ScriptedTransport>();
  transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1", "testing", "2001:db8:1::1"));
  FakeClock clock;
  const auto now = clock.WallNow();
  // The validity is taken from the fake clock, not the system time, since that is the clock the
  // state object is given. Ninety days leave ample room for the half-second steps made below.
  const testing::PemPair pair = testing::MakeCertificate(now - std::chrono::hours(1), now + std::chrono::hours(24 * 90));
  testing::WriteFile(dir.Join("test/cert.pem"), pair.cert);
  testing::WriteFile(dir.Join("test/key.pem"), pair.key);
  testing::WriteFile(dir.Join("test/state.json"), R"({"API":{"APIKey":"k0"}})");
  AppConfigOptions options;
  options.transport = transport;
  options.clock = &clock;
  auto created = NewAppConfig(logs.context(), depenv::DeploymentEnvironment::kTest, dir.path(), false, options);
  ASSERT_TRUE(created.ok());
  const std::shared_ptr<AppConfig>& config = *created;

  auto [ctx, cancel] = WithCancel(logs.context());
  // The manager thread keeps its own copy of the context. Its expectation is evaluated only after
  // the cancel near the end, when a normal shutdown must yield no error.
  std::thread manager([&, ctx = ctx] { EXPECT_FALSE(config->Manager(ctx, registry)); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40 && !stop; ++i) {
      // The index modulo 3 cycles through k0, k1 and k2, so the key in use keeps changing under
      // the other threads.
      EXPECT_FALSE(config->SetAPIKey("k" + std::to_string(i % 3)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40 && !stop; ++i) (void)config->LoadAPIAppConfig(ctx);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      (void)config->APIKey();
      (void)config->IPv4().IsLive();
      (void)config->IPv6();
      (void)config->ServerName();
      (void)config->GetClientCertificate();
      (void)config->CheckCertificateValidity(ctx);
      (void)config->CertificateDates();
      (void)config->HaveCertificate();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      // The scripted answer has an active IPv4 address, so this wait must end without an error
      // however often the state is reloaded meanwhile.
      EXPECT_FALSE(config->WaitUntilLive(ctx));
      // Registering and cancelling at once makes the waiter list change while fetches may be
      // notifying it.
      ConfigChangeWaiter waiter = config->WaitForConfigChange(ctx);
      waiter.Cancel();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20 && !stop; ++i) {
      // Each write of the state file makes the manager reload (debounced).
      testing::WriteFile(dir.Join("test/state.json"), R"({"API":{"APIKey":"k)" + std::to_string(i % 3) + R"("}})");
      (void)config->LoadAPIAppConfigWithCertificateRequest(ctx);
      // Half a second is the manager's default debounce, so a reload can fall due while the other
      // workers are still busy.
      clock.Advance(std::chrono::milliseconds(500));
    }
  });
  for (auto& t : threads) t.join();
  // The last save left a debounced reload waiting (if it has not run yet):
  // the clock moves on until one has run.
  ASSERT_TRUE(quorvel::testing::Eventually([&] {
    clock.Advance(std::chrono::milliseconds(500));
    return logs.Has({"debounce timer fired, triggering reload"});
  }));
  std::string exposition;
  // The metrics are rendered before the cancel, so the gauge is read while the manager still runs.
  EXPECT_FALSE(metrics::ExpositionText(registry, &exposition));
  // The cancel must come before the join, because the manager returns only once its context has
  // ended.
  cancel();
  manager.join();
  EXPECT_TRUE(config->HaveCertificate());
  EXPECT_EQ(config->ServerName(), "mon1");
}

}  // namespace
}  // namespace quorvel::state
