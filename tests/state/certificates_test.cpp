// Client certificates: the renewal rule, parsing, loading and the TLS callbacks.
#include "state/certificates.h"

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "state/app_config_impl.h"
#include "state/replace_file.h"
#include "state_test_support.h"

namespace quorvel::state {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

TEST(Renewal, TwoThirdsOfTheLifetime) {
  const TimePoint not_after = kStart + Days(90);
  RenewalDecision day59 = DecideRenewal(kStart, not_after, kStart + Days(59));
  EXPECT_TRUE(day59.valid);
  EXPECT_EQ(day59.next_check, Days(1) + seconds(1));
  EXPECT_EQ(day59.renew_after, kStart + Days(60));

  RenewalDecision day61 = DecideRenewal(kStart, not_after, kStart + Days(61));
  EXPECT_FALSE(day61.valid);
  EXPECT_EQ(day61.next_check, hours(2));

  RenewalDecision short_lived = DecideRenewal(kStart, kStart + hours(3), kStart + hours(2) + seconds(1));
  EXPECT_FALSE(short_lived.valid);
  EXPECT_EQ(short_lived.next_check, hours(1));

  RenewalDecision expired = DecideRenewal(kStart, not_after, not_after + Days(1));
  EXPECT_FALSE(expired.valid);
}

TEST(ParseKeyPair, AcceptsStandardKeyFormsAndChains) {
  const testing::PemPair ec = testing::MakeCertificate(kStart, kStart + Days(90));
  const testing::PemPair rsa = testing::MakeCertificate(kStart, kStart + Days(90), true);
  for (const auto& [cert, key] : {std::pair{ec.cert, ec.key}, std::pair{ec.cert, ec.key_traditional},
                                  std::pair{rsa.cert, rsa.key}, std::pair{rsa.cert, rsa.key_traditional}}) {
    Result<LoadedCertificate> pair = ParseKeyPair(cert, key);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_EQ(pair->not_before, kStart);
    EXPECT_EQ(pair->not_after, kStart + Days(90));
    EXPECT_TRUE(pair->tls.chain.empty());
  }
  Result<LoadedCertificate> chain = ParseKeyPair(ec.cert + rsa.cert, ec.key);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->tls.chain.size(), 1u);
}

TEST(Renewal, DatesAtTheLimitsOfTheTimeTypeDoNotOverflow) {
  RenewalDecision forever = DecideRenewal(kStart, TimePoint::max(), kStart + Days(1));
  EXPECT_TRUE(forever.valid);
  EXPECT_GT(forever.next_check, Days(365 * 100));
  RenewalDecision widest = DecideRenewal(TimePoint::min(), TimePoint::max(), kStart);
  EXPECT_TRUE(widest.valid);
  EXPECT_EQ(widest.lifetime, std::chrono::nanoseconds::max());
  RenewalDecision reversed = DecideRenewal(TimePoint::max(), TimePoint::min(), kStart);
  EXPECT_FALSE(reversed.valid);
}

TEST(ParseKeyPair, NoExpiryDateReadsAsTheLatestTimePoint) {
  // RFC 5280 4.1.2.5: 99991231235959Z means "no well-defined expiration".
  const testing::PemPair pair = testing::MakeCertificateWithDates("20240101000000Z", "99991231235959Z");
  Result<LoadedCertificate> loaded = ParseKeyPair(pair.cert, pair.key);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->not_before, TimePoint(seconds(1'704'067'200)));
  EXPECT_EQ(loaded->not_after, TimePoint::max());
  EXPECT_TRUE(DecideRenewal(loaded->not_before, loaded->not_after, kStart + Days(365)).valid);
}

TEST(ParseKeyPair, RejectsWhatIsNotAMatchingPair) {
  const testing::PemPair a = testing::MakeCertificate(kStart, kStart + Days(90));
  const testing::PemPair b = testing::MakeCertificate(kStart, kStart + Days(90));
  const std::string mangled = a.cert.substr(0, 60) + "!!!!" + a.cert.substr(64);
  const struct {
    const char* name;
    std::string cert, key;
    const char* error_part;
  } cases[] = {
      {"mismatched", a.cert, b.key, "private key does not match public key"},
      {"not pem", "hello", a.key, "failed to find any PEM data in certificate input"},
      {"empty key", a.cert, "", "failed to find any PEM data in key input"},
      {"key is a certificate", a.cert, a.cert, "key"},
      {"cert is a key", a.key, a.key, "certificate"},
      {"corrupt base64", mangled, a.key, "certificate"},
      {"binary", std::string("\x30\x82\x01\x00", 4), a.key, "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<LoadedCertificate> pair = ParseKeyPair(c.cert, c.key);
    ASSERT_FALSE(pair.ok());
    EXPECT_NE(pair.error().message().find(c.error_part), std::string::npos) << pair.error().message();
  }
}

class CertificateStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<appConfig> Create() {
    AppConfigOptions options;
    options.clock = &clock_;
    options.transport = std::make_shared<testing::ScriptedTransport>();
    auto config = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
    EXPECT_TRUE(config.ok());
    return std::dynamic_pointer_cast<appConfig>(*config);
  }
  void Install(const testing::PemPair& pair) {
    testing::WriteFile(dir_.Join("test/cert.pem"), pair.cert);
    testing::WriteFile(dir_.Join("test/key.pem"), pair.key);
  }
  FakeClock clock_;
  testing::TempDir dir_;
  testing::LogCapture logs_;
};

TEST_F(CertificateStateTest, NoCertificateAnywhere) {
  auto config = Create();
  EXPECT_FALSE(config->HaveCertificate());
  Result<api::TlsCertificate> client = config->GetClientCertificate();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "no client certificate available (pending approval or not issued)");
  EXPECT_TRUE(client.error().Is(ErrNoCertificate()));
  EXPECT_EQ(config->GetCertificate().error().message(), "no certificate available (pending approval or not issued)");
  CertificateDatesResult dates = config->CertificateDates();
  EXPECT_TRUE(dates.err.Is(ErrNoCertificate()));
  EXPECT_EQ(dates.remaining.count(), 0);
  EXPECT_TRUE(config->CheckCertificateValidity(logs_.context()).err.Is(ErrNoCertificate()));
  EXPECT_EQ(config->CertificateExpiryGaugeValue(), 0);
  EXPECT_FALSE(logs_.Has({"load certificate"}));  // missing files are not worth a message
}

TEST_F(CertificateStateTest, CertWithoutKeyIsLoggedAndNotLoaded) {
  testing::WriteFile(dir_.Join("test/cert.pem"), testing::MakeCertificate(kStart, kStart + Days(90)).cert);
  auto config = Create();
  EXPECT_FALSE(config->HaveCertificate());
  EXPECT_TRUE(logs_.Has({"level=ERROR", "Failed to read key.pem"}));
}

TEST_F(CertificateStateTest, MismatchedPairIsLoggedAndKeepsThePreviousCertificate) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair good = testing::MakeCertificate(now - Days(1), now + Days(89));
  Install(good);
  auto config = Create();
  ASSERT_TRUE(config->HaveCertificate());
  testing::WriteFile(dir_.Join("test/key.pem"), testing::MakeCertificate(now, now + Days(1)).key);
  ASSERT_FALSE(config->Load(logs_.context()));
  EXPECT_TRUE(logs_.Has({"Failed to parse X509KeyPair", "does not match"}));
  EXPECT_TRUE(logs_.Has({"load certificate"}));
  EXPECT_TRUE(config->HaveCertificate());
  EXPECT_EQ(config->CertificateDates().not_after, now + Days(89));
}

TEST_F(CertificateStateTest, ValidityFollowsTheClock) {
  const TimePoint now = clock_.WallNow();
  Install(testing::MakeCertificate(now, now + Days(90)));
  auto config = Create();
  ASSERT_TRUE(config->HaveCertificate());
  clock_.Advance(Days(59));
  CertificateValidity day59 = config->CheckCertificateValidity(logs_.context());
  EXPECT_TRUE(day59.valid);
  EXPECT_EQ(day59.next_check, Days(1) + seconds(1));
  clock_.Advance(Days(2));
  CertificateValidity day61 = config->CheckCertificateValidity(logs_.context());
  EXPECT_FALSE(day61.valid);
  EXPECT_EQ(day61.next_check, hours(2));
  EXPECT_EQ(config->CertificateExpiryGaugeValue(),
            static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(90))));
  Result<api::TlsCertificate> client = config->GetClientCertificate();
  ASSERT_TRUE(client.ok());
  EXPECT_NE(client->leaf, nullptr);
  EXPECT_NE(client->key, nullptr);
}

TEST_F(CertificateStateTest, CertificateWithoutExpiryIsValid) {
  Install(testing::MakeCertificateWithDates("20200101000000Z", "99991231235959Z"));
  auto config = Create();
  ASSERT_TRUE(config->HaveCertificate());
  EXPECT_GT(config->CertificateDates().remaining, Days(365 * 200));
  CertificateValidity validity = config->CheckCertificateValidity(logs_.context());
  EXPECT_FALSE(validity.err);
  EXPECT_TRUE(validity.valid);
  EXPECT_GT(config->CertificateExpiryGaugeValue(), 9.2e9);  // 2262, the latest time point
}

TEST_F(CertificateStateTest, ExpiredCertificateIsStillPresent) {
  const TimePoint now = clock_.WallNow();
  Install(testing::MakeCertificate(now - Days(100), now - Days(10)));
  auto config = Create();
  EXPECT_TRUE(config->HaveCertificate());
  EXPECT_LT(config->CertificateDates().remaining.count(), 0);
  EXPECT_FALSE(config->CheckCertificateValidity(logs_.context()).valid);
}

TEST_F(CertificateStateTest, SavedKeyIsPrivateAndDeletingFilesDoesNotUnload) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair pair = testing::MakeCertificate(now, now + Days(90));
  auto config = Create();
  ASSERT_FALSE(config->SaveCertificates(logs_.context(), pair.cert, pair.key));
  EXPECT_EQ(testing::FileMode(dir_.Join("test/key.pem")), 0600u);
  EXPECT_FALSE(config->HaveCertificate());  // saved, not loaded
  ASSERT_FALSE(config->LoadCertificates(logs_.context()));
  EXPECT_TRUE(config->HaveCertificate());
  std::filesystem::remove(dir_.Join("test/cert.pem"));
  ASSERT_FALSE(config->Load(logs_.context()));
  EXPECT_TRUE(config->HaveCertificate());
  EXPECT_EQ(logs_.All().find("PRIVATE KEY"), std::string::npos);
}

std::vector<std::string>* g_renamed = nullptr;
void RecordRename(const std::string& temp) { g_renamed->push_back(temp.substr(temp.rfind('/') + 1)); }

// Both new files are whole before either takes its place, and the key
// takes its place first: the order the start-up rule relies on.
TEST_F(CertificateStateTest, BothNewFilesAreWrittenBeforeTheKeyThenTheCertificateTakeTheirPlace) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair pair = testing::MakeCertificate(now, now + Days(90));
  auto config = Create();
  std::vector<std::string> renamed;
  g_renamed = &renamed;
  replace_file_after_rename_hook = RecordRename;
  Error err = config->SaveCertificates(logs_.context(), pair.cert, pair.key);
  replace_file_after_rename_hook = nullptr;
  ASSERT_FALSE(err);
  EXPECT_EQ(renamed, (std::vector<std::string>{"key.pem.new", "cert.pem.new", "key.pem", "cert.pem"}));
  EXPECT_EQ(testing::FileMode(dir_.Join("test/key.pem")), 0600u);
}

// The state directory as a process killed at each step of a certificate
// change leaves it, copied by the hooks of the file replacement.
std::vector<std::string>* g_snapshots = nullptr;
std::string g_snapshot_source;
void Snapshot(const std::string&) {
  const std::string to = g_snapshot_source + "-crash" + std::to_string(g_snapshots->size());
  std::filesystem::create_directories(to + "/test");
  for (const auto& entry : std::filesystem::directory_iterator(g_snapshot_source + "/test")) {
    std::filesystem::copy(entry.path(), to + "/test/" + entry.path().filename().string());
  }
  g_snapshots->push_back(to);
}

// Killed anywhere in a change of the pair, the next start finds a matching
// pair: the old one up to the rename of the new key, the new one from
// there on; and it leaves no pending file behind.
TEST_F(CertificateStateTest, AStartAfterACrashAtAnyStepOfAChangeHasAMatchingPair) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair old_pair = testing::MakeCertificate(now - Days(70), now + Days(20));
  const testing::PemPair new_pair = testing::MakeCertificate(now, now + Days(90));
  Install(old_pair);
  auto config = Create();
  ASSERT_TRUE(config->HaveCertificate());
  std::vector<std::string> snapshots;
  g_snapshots = &snapshots;
  g_snapshot_source = dir_.path();
  replace_file_before_rename_hook = Snapshot;
  replace_file_after_rename_hook = Snapshot;
  Error err = config->SaveCertificates(logs_.context(), new_pair.cert, new_pair.key);
  replace_file_before_rename_hook = nullptr;
  replace_file_after_rename_hook = nullptr;
  ASSERT_FALSE(err);
  // Two temporary files written, their two renames, the key's and the
  // certificate's: the last one is the finished change.
  ASSERT_EQ(snapshots.size(), 6u);
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE("killed after step " + std::to_string(i + 1));
    const bool committed = i >= 4;  // the new key is in place
    AppConfigOptions options;
    options.clock = &clock_;
    options.transport = std::make_shared<testing::ScriptedTransport>();
    auto started = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, snapshots[i], false, options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_TRUE((*started)->HaveCertificate());
    EXPECT_EQ((*started)->CertificateDates().not_after, committed ? now + Days(90) : now + Days(20));
    EXPECT_EQ(testing::ReadFile(snapshots[i] + "/test/cert.pem"), committed ? new_pair.cert : old_pair.cert);
    EXPECT_EQ(testing::ReadFile(snapshots[i] + "/test/key.pem"), committed ? new_pair.key : old_pair.key);
    for (const auto& entry : std::filesystem::directory_iterator(snapshots[i] + "/test")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".new"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
    std::filesystem::remove_all(snapshots[i]);
  }
  EXPECT_FALSE(logs_.Has({"Failed to parse X509KeyPair"}));
}

// A new key beside the old certificate with nothing pending (left by a
// writer that replaced the files one by one): a fresh start has no
// certificate, asks for one and installs what the service sends on the
// next load.
TEST_F(CertificateStateTest, NewKeyWithOldCertificateAfterACrashIsRecovered) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair old_pair = testing::MakeCertificate(now - Days(70), now + Days(20));
  const testing::PemPair new_pair = testing::MakeCertificate(now, now + Days(90));
  const testing::PemPair issued = testing::MakeCertificate(now, now + Days(90));
  testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":"k"}})");
  testing::WriteFile(dir_.Join("test/cert.pem"), old_pair.cert);
  testing::WriteFile(dir_.Join("test/key.pem"), new_pair.key);
  auto transport = std::make_shared<testing::ScriptedTransport>();
  const nlohmann::json answer = {{"name", "mon1"}, {"tls", {{"cert", issued.cert}, {"key", issued.key}}}};
  transport->PushStatus(200, answer.dump());
  AppConfigOptions options;
  options.clock = &clock_;
  options.transport = transport;
  auto created = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto config = std::dynamic_pointer_cast<appConfig>(*created);
  EXPECT_TRUE(logs_.Has({"load certificate", "does not match"}));
  EXPECT_FALSE(config->HaveCertificate());
  ASSERT_EQ(transport->CallCount(), 1u);
  EXPECT_NE(transport->Calls()[0].url.find("?request_certificate=true"), std::string::npos);
  ASSERT_FALSE(config->Load(logs_.context()));
  ASSERT_TRUE(config->HaveCertificate());
  EXPECT_EQ(config->CertificateExpiryGaugeValue(),
            static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(90))));
}

// Fetches (which save the pair) and loads run at once on the waits and the
// reload task: a load must never see one file of a save in progress, and
// two saves must not leave one's certificate with the other's key.
TEST_F(CertificateStateTest, ConcurrentSavesAndLoadsNeverMixThePair) {
  const TimePoint now = clock_.WallNow();
  std::vector<testing::PemPair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(testing::MakeCertificate(now, now + Days(30 + i)));
  Install(pairs[0]);
  auto config = Create();
  ASSERT_TRUE(config->HaveCertificate());
  std::atomic<int> save_failures{0};
  std::atomic<int> load_failures{0};
  std::vector<std::thread> threads;
  for (int w = 1; w <= 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        if (config->SaveCertificates(logs_.context(), pairs[w].cert, pairs[w].key)) ++save_failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      if (config->LoadCertificates(logs_.context())) ++load_failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(save_failures, 0);
  EXPECT_EQ(load_failures, 0);
  EXPECT_FALSE(logs_.Has({"Failed to parse X509KeyPair"}));
  EXPECT_FALSE(config->LoadCertificates(logs_.context()));
  const double expiry = config->CertificateExpiryGaugeValue();
  EXPECT_TRUE(expiry == static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(31))) ||
              expiry == static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(32))))
      << expiry;
}

}  // namespace
}  // namespace quorvel::state
