// Two state objects on one state directory, as a running monitor and a
// `setup` (or a second agent) in another process have: saves never put back
// what the other one wrote meanwhile, and the certificate pair is never read
// half written. Each object locks the directory through a file lock of its
// own, exactly as another process does.
#include <atomic>
#include <thread>

#include "state/app_config_impl.h"
#include "state_test_support.h"
#include "support/log_capture.h"

namespace quorvel::state {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const depenv::DeploymentEnvironment kTest = depenv::DeploymentEnvironment::kTest;

class SharedStateDirTest : public ::testing::Test {
 protected:
  std::shared_ptr<appConfig> Create(std::shared_ptr<testing::ScriptedTransport> transport) {
    AppConfigOptions options;
    options.transport = std::move(transport);
    auto config = NewAppConfig(logs_.context(), kTest, dir_.path(), false, options);
    EXPECT_TRUE(config.ok()) << config.error().message();
    return config.ok() ? std::dynamic_pointer_cast<appConfig>(*config) : nullptr;
  }
  std::string StatePath() const { return dir_.Join("test/state.json"); }
  testing::TempDir dir_;
  testing::LogCapture logs_;
};

api::HttpResponse Ok(const std::string& body) {
  api::HttpResponse response;
  response.status = 200;
  response.body = body;
  return response;
}

std::string BearerOf(const testing::ScriptedTransport::Call& call) { return call.headers.Get("Authorization"); }

// The monitor's reload reads the old key, then waits for the config answer;
// setup stores a new key meanwhile. The reload's save keeps the new key, the
// monitor takes it over, and the next fetch uses it.
TEST_F(SharedStateDirTest, KeyStoredWhileAReloadFetchesIsKept) {
  WriteFile(StatePath(), R"({"API":{"APIKey":"old-key"}})");
  auto monitor_transport = std::make_shared<testing::ScriptedTransport>();
  monitor_transport->PushConfig("mon1", "active", "198.51.100.1");
  auto monitor = Create(monitor_transport);
  ASSERT_NE(monitor, nullptr);

  auto setup_transport = std::make_shared<testing::ScriptedTransport>();
  setup_transport->PushConfig("mon1", "active", "198.51.100.1");
  std::shared_ptr<appConfig> setup;
  const std::string answer = R"({"name":"mon1-renamed","ipv4":{"status":"active","ip":"198.51.100.1"}})";
  monitor_transport->Push([&](const testing::ScriptedTransport::Call&) -> Result<api::HttpResponse> {
    setup = Create(setup_transport);
    if (setup != nullptr) {
      EXPECT_FALSE(setup->SetAPIKey("new-key"));
    }
    return Ok(answer);
  });
  ConfigChangeWaiter waiter = monitor->WaitForConfigChange(Context::Background());
  {
    quorvel::testing::LogCapture process_log;
    ASSERT_FALSE(monitor->Load(logs_.context()));
    EXPECT_NE(process_log.text().find("state file changed by another process, keeping its newer values"),
              std::string::npos)
        << process_log.text();
    EXPECT_EQ(process_log.text().find("new-key"), std::string::npos);
  }
  ASSERT_NE(setup, nullptr);

  const std::string saved = ReadFile(StatePath());
  EXPECT_NE(saved.find("\"APIKey\": \"new-key\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"Name\": \"mon1-renamed\""), std::string::npos) << saved;  // what it fetched
  EXPECT_EQ(monitor->APIKey(), "new-key");
  EXPECT_TRUE(waiter.Done());

  monitor_transport->Push([&](const testing::ScriptedTransport::Call&) -> Result<api::HttpResponse> {
    return Ok(answer);
  });
  ASSERT_FALSE(monitor->Load(logs_.context()));
  const auto calls = monitor_transport->Calls();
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
  failing->PushStatus(401);
  auto setup = Create(failing);  // unauthorized: the key is cleared in memory only
  ASSERT_NE(setup, nullptr);

  auto monitor_transport = std::make_shared<testing::ScriptedTransport>();
  monitor_transport->PushConfig("mon1", "active", "198.51.100.1");
  auto monitor = Create(monitor_transport);
  ASSERT_NE(monitor, nullptr);
  ASSERT_NE(ReadFile(StatePath()).find("\"Name\": \"mon1\""), std::string::npos);

  ASSERT_FALSE(setup->SetAPIKey("new-key"));
  const std::string saved = ReadFile(StatePath());
  EXPECT_NE(saved.find("\"APIKey\": \"new-key\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"Name\": \"mon1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(monitor->DataShaForTesting()), std::string::npos) << saved;
  EXPECT_EQ(setup->ServerName(), "mon1");  // taken over from the file
}

// One object stores pair after pair while the other loads: it only ever
// installs one whole pair, never the new key with the old certificate.
TEST_F(SharedStateDirTest, CertificatePairIsNeverReadHalfWritten) {
  auto writer = Create(std::make_shared<testing::ScriptedTransport>());
  auto reader = Create(std::make_shared<testing::ScriptedTransport>());
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  const auto now = std::chrono::system_clock::now();
  const testing::PemPair pairs[] = {testing::MakeCertificate(now, now + std::chrono::hours(24)),
                                    testing::MakeCertificate(now, now + std::chrono::hours(48))};
  ASSERT_FALSE(writer->SaveCertificates(logs_.context(), pairs[0].cert, pairs[0].key));

  testing::LogCapture reader_logs;
  std::atomic<bool> writing{true};
  std::thread saver([&] {
    for (int i = 0; i < 150; ++i) {
      const testing::PemPair& pair = pairs[i % 2];
      EXPECT_FALSE(writer->SaveCertificates(logs_.context(), pair.cert, pair.key));
    }
    writing = false;
  });
  int loads = 0;
  int failures = 0;
  for (; loads < 5000 && (writing || loads == 0); ++loads) {
    if (reader->LoadCertificates(reader_logs.context())) ++failures;
  }
  saver.join();
  EXPECT_EQ(failures, 0) << "of " << loads << " loads\n" << reader_logs.All();
  EXPECT_TRUE(reader->HaveCertificate());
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
  monitor_transport->PushConfig("mon1", "active", "198.51.100.1", "pending", "2001:db8::1");
  auto monitor = Create(monitor_transport);
  ASSERT_NE(monitor, nullptr);
  ASSERT_FALSE(monitor->IPv6().IsLive());
  ConfigChangeWaiter waiter = monitor->WaitForConfigChange(Context::Background());

  auto other_transport = std::make_shared<testing::ScriptedTransport>();
  other_transport->PushConfig("mon1", "active", "198.51.100.1", "testing", "2001:db8::1");
  ASSERT_NE(Create(other_transport), nullptr);
  EXPECT_FALSE(waiter.Done());

  monitor_transport->PushConfig("mon1", "active", "198.51.100.1", "testing", "2001:db8::1");
  ASSERT_FALSE(monitor->Load(logs_.context()));
  EXPECT_TRUE(monitor->IPv6().IsLive());
  EXPECT_TRUE(waiter.Done());
  waiter.Cancel();

  // A reload that reads back what this object already holds wakes nobody.
  ConfigChangeWaiter quiet = monitor->WaitForConfigChange(Context::Background());
  monitor_transport->PushConfig("mon1", "active", "198.51.100.1", "testing", "2001:db8::1");
  ASSERT_FALSE(monitor->Load(logs_.context()));
  EXPECT_FALSE(quiet.Done());
  quiet.Cancel();
}

}  // namespace
}  // namespace quorvel::state
