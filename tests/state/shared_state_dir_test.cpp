// Two state objects on one state directory, as a running monitor and a
// `setup` (or a second agent) in another process have: saves never put back
// what the other one wrote meanwhile, and the certificate pair is never read
// half written. Each object locks the directory through a file lock of its
// own, exactly as another process does. The same holds one level down for
// two state-file stores and two certificate stores.
#include <atomic>
#include <thread>

#include "metrics/registry.h"
#include "state/app_config.h"
#include "state/certificate_store.h"
#include "state/state_file_store.h"
#include "state_test_support.h"
#include "support/capture_handler.h"
#include "support/eventually.h"

namespace quorvel::state {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const depenv::DeploymentEnvironment kTest = depenv::DeploymentEnvironment::kTest;

class SharedStateDirTest : public ::testing::Test {
 protected:
  std::shared_ptr<AppConfig> Create(std::shared_ptr<testing::ScriptedTransport> transport) {
    AppConfigOptions options;
    options.transport = std::move(transport);
    options.clock = &clock_;
    auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, options);
    EXPECT_TRUE(config.ok()) << config.error().message();
    return config.ok() ? *config : nullptr;
  }
  FakeClock clock_;
  std::string StatePath() const { return dir_.Join("test/state.json"); }
  testing::TempDir dir_;
  testing::LogCapture logs_;
};

std::string BearerOf(const api::HttpRequest& call) { return call.headers.Get("Authorization"); }

// The monitor's reload reads the old key, then waits for the config answer;
// setup stores a new key meanwhile. The reload's save keeps the new key and
// the monitor takes it over, and its next save too.
TEST_F(SharedStateDirTest, KeyStoredWhileAReloadFetchesIsKept) {
  WriteFile(StatePath(), R"({"API":{"APIKey":"old-key"}})");
  StateFileStore monitor_files(dir_.path(), "test", clock_);
  StateFileStore setup_files(dir_.path(), "test", clock_);
  StateFileContent monitor;
  {
    auto lock = monitor_files.Lock(logs_.context());
    ASSERT_TRUE(lock.ok());
    ASSERT_FALSE(monitor_files.Read(logs_.context(), *lock, &monitor));
  }
  ASSERT_EQ(monitor.APIKey, "old-key");
  {
    // setup, while the monitor waits for its answer
    StateFileContent setup;
    auto lock = setup_files.Lock(logs_.context());
    ASSERT_TRUE(lock.ok());
    ASSERT_FALSE(setup_files.Read(logs_.context(), *lock, &setup));
    setup.APIKey = "new-key";
    bool adopted = true;
    ASSERT_FALSE(setup_files.Write(*lock, &setup, &adopted));
    EXPECT_FALSE(adopted);
  }
  monitor.Data.Name = "mon1-renamed";  // what it fetched
  monitor.DataSha = MonitorDataSha(monitor.Data);
  {
    quorvel::testing::ProcessLogCapture process_log;
    auto lock = monitor_files.Lock(logs_.context());
    ASSERT_TRUE(lock.ok());
    bool adopted = false;
    ASSERT_FALSE(monitor_files.Write(*lock, &monitor, &adopted));
    EXPECT_TRUE(adopted);
    EXPECT_NE(process_log.All().find("state file changed by another process, keeping its newer values"),
              std::string::npos)
        << process_log.All();
    EXPECT_EQ(process_log.All().find("new-key"), std::string::npos);
  }
  const std::string saved = ReadFile(StatePath());
  EXPECT_NE(saved.find("\"APIKey\": \"new-key\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"Name\": \"mon1-renamed\""), std::string::npos) << saved;
  EXPECT_EQ(monitor.APIKey, "new-key");

  // The next save, with nothing changed, keeps it.
  {
    auto lock = monitor_files.Lock(logs_.context());
    ASSERT_TRUE(lock.ok());
    bool adopted = true;
    ASSERT_FALSE(monitor_files.Write(*lock, &monitor, &adopted));
    EXPECT_FALSE(adopted);
  }
  EXPECT_NE(ReadFile(StatePath()).find("\"APIKey\": \"new-key\""), std::string::npos);
}

// A running monitor hears of a key another process saved: its
// configuration manager reloads after the file change, the waiters are
// woken, and the next fetch carries the new key.
TEST_F(SharedStateDirTest, AKeyAnotherProcessStoresReachesTheRunningMonitor) {
  WriteFile(StatePath(), R"({"API":{"APIKey":"old-key"}})");
  auto monitor_transport = std::make_shared<testing::ScriptedTransport>();
  monitor_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  auto monitor = Create(monitor_transport);
  ASSERT_NE(monitor, nullptr);
  metrics::Registry registry;
  auto [ctx, cancel] = WithCancel(logs_.context());
  std::thread manager([&, ctx = ctx] { EXPECT_FALSE(monitor->Manager(ctx, registry)); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ConfigChangeWaiter waiter = monitor->WaitForConfigChange(Context::Background());

  auto setup_transport = std::make_shared<testing::ScriptedTransport>();
  setup_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  auto setup = Create(setup_transport);
  ASSERT_NE(setup, nullptr);
  ASSERT_FALSE(setup->SetAPIKey("new-key"));
  EXPECT_TRUE(quorvel::testing::Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(500));
    return monitor->APIKey() == "new-key";
  }));
  EXPECT_TRUE(waiter.Done());
  cancel();
  manager.join();
  const auto calls = monitor_transport->Requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(BearerOf(calls.back()), "Bearer new-key");
  EXPECT_NE(ReadFile(StatePath()).find("\"APIKey\": \"new-key\""), std::string::npos);
  EXPECT_EQ(logs_.All().find("new-key"), std::string::npos);  // never logged
}

// The other way round: setup storing its key keeps the monitor data that
// the running monitor saved after setup had read the file.
TEST_F(SharedStateDirTest, StoringAKeyKeepsDataAnotherProcessSaved) {
  WriteFile(StatePath(), R"({"API":{"APIKey":"old-key"}})");
  auto failing = std::make_shared<testing::ScriptedTransport>();
  failing->Repeat(testing::StatusAnswer(401));
  auto setup = Create(failing);  // unauthorized: the key is cleared in memory only
  ASSERT_NE(setup, nullptr);

  auto monitor_transport = std::make_shared<testing::ScriptedTransport>();
  monitor_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1"));
  auto monitor = Create(monitor_transport);
  ASSERT_NE(monitor, nullptr);
  ASSERT_NE(ReadFile(StatePath()).find("\"Name\": \"mon1\""), std::string::npos);

  ASSERT_FALSE(setup->SetAPIKey("new-key"));
  const std::string saved = ReadFile(StatePath());
  EXPECT_NE(saved.find("\"APIKey\": \"new-key\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"Name\": \"mon1\""), std::string::npos) << saved;
  StateFileContent content;
  ASSERT_FALSE(DecodeStateFile(saved, &content));
  EXPECT_EQ(content.DataSha, MonitorDataSha(content.Data));
  EXPECT_EQ(content.Data.IPv4.IP->String(), "198.51.100.1");
  EXPECT_EQ(setup->ServerName(), "mon1");  // taken over from the file
}

// One object stores pair after pair while the other loads: it only ever
// installs one whole pair, never the new key with the old certificate.
TEST_F(SharedStateDirTest, CertificatePairIsNeverReadHalfWritten) {
  // On the real clock: each waits for the other's lock.
  StateFileStore writer_files(dir_.path(), "test", RealClock());
  StateFileStore reader_files(dir_.path(), "test", RealClock());
  CertificateStore writer_certs(writer_files, RealClock());
  CertificateStore reader_certs(reader_files, RealClock());
  CertificateStore* writer = &writer_certs;
  CertificateStore* reader = &reader_certs;
  const auto now = std::chrono::system_clock::now();
  const testing::PemPair pairs[] = {testing::MakeCertificate(now, now + std::chrono::hours(24)),
                                    testing::MakeCertificate(now, now + std::chrono::hours(48))};
  ASSERT_FALSE(writer->Save(logs_.context(), pairs[0].cert, pairs[0].key));

  testing::LogCapture reader_logs;
  std::atomic<bool> writing{true};
  std::thread saver([&] {
    for (int i = 0; i < 150; ++i) {
      const testing::PemPair& pair = pairs[i % 2];
      EXPECT_FALSE(writer->Save(logs_.context(), pair.cert, pair.key));
    }
    writing = false;
  });
  int loads = 0;
  int failures = 0;
  for (; loads < 5000 && (writing || loads == 0); ++loads) {
    if (reader->Load(reader_logs.context())) ++failures;
  }
  saver.join();
  EXPECT_EQ(failures, 0) << "of " << loads << " loads\n"
                         << reader_logs.All();
  EXPECT_TRUE(reader->Have());
}

// The monitor's protocol task waits for IPv6 to be activated (a change
// waiter, then IPv6() again). Another process (`check`, `setup`) fetches
// first, sees the activation and saves it; the monitor's reload after the
// file change reads it from disk, and its own fetch then finds nothing new.
// Reading the activation from disk must wake the waiter all the same, or
// the protocol is never measured until a restart.
TEST_F(SharedStateDirTest, DataSavedByAnotherProcessWakesTheChangeWaiters) {
  WriteFile(StatePath(), R"({"API":{"APIKey":"key"}})");
  auto monitor_transport = std::make_shared<testing::ScriptedTransport>();
  monitor_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1", "pending", "2001:db8::1"));
  auto monitor = Create(monitor_transport);
  ASSERT_NE(monitor, nullptr);
  ASSERT_FALSE(monitor->IPv6().IsLive());
  ConfigChangeWaiter waiter = monitor->WaitForConfigChange(Context::Background());

  auto other_transport = std::make_shared<testing::ScriptedTransport>();
  other_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1", "testing", "2001:db8::1"));
  ASSERT_NE(Create(other_transport), nullptr);
  EXPECT_FALSE(waiter.Done());

  monitor_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1", "testing", "2001:db8::1"));
  // The monitor's reload: the one its configuration manager runs on a timer.
  metrics::Registry registry;
  auto [ctx, cancel] = WithCancel(logs_.context());
  std::thread manager([&, ctx = ctx] { EXPECT_FALSE(monitor->Manager(ctx, registry)); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  auto timed_reload = [&] {
    const size_t sleeps = clock_.SleepHistory().size();
    clock_.Advance(clock_.SleepHistory().back());
    ASSERT_TRUE(clock_.WaitForSleepCalls(sleeps + 1));
  };
  timed_reload();
  EXPECT_TRUE(monitor->IPv6().IsLive());
  EXPECT_TRUE(waiter.Done());
  waiter.Cancel();

  // A reload that reads back what this object already holds wakes nobody.
  ConfigChangeWaiter quiet = monitor->WaitForConfigChange(Context::Background());
  monitor_transport->Repeat(testing::ConfigAnswer("mon1", "active", "198.51.100.1", "testing", "2001:db8::1"));
  timed_reload();
  EXPECT_FALSE(quiet.Done());
  quiet.Cancel();
  cancel();
  manager.join();
}

}  // namespace
}  // namespace quorvel::state
