// Client certificates: the renewal rule, parsing, and the certificate store
// (the pair on disk, the installed certificate, what the service made of it).
#include "state/certificates.h"

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "state/app_config.h"
#include "state/certificate_store.h"
#include "state/replace_file.h"
#include "state/state_errors.h"
#include "state/state_file_store.h"
#include "state_test_support.h"
#include "support/capture_handler.h"

namespace quorvel::state {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
using TimePoint = std::chrono::system_clock::time_point;

// A whole second, because certificate dates carry no fractions: with a sub-second part here, the
// exact comparisons of parsed dates below would fail.
const TimePoint kStart = TimePoint(std::chrono::seconds(1'700'000'000));

// The renewal point lies two thirds into the lifetime: 90 days give day 60. Before it the
// certificate counts as valid and the next check falls one second after that point, so on day 59
// the wait is 1 day and 1 second and the check finds renewal due.
TEST(Renewal, TwoThirdsOfTheLifetime) {
  const TimePoint not_after = kStart + Days(90);
  RenewalDecision day59 = DecideRenewal(kStart, not_after, kStart + Days(59));
  EXPECT_TRUE(day59.valid);
  EXPECT_EQ(day59.next_check, Days(1) + seconds(1));
  EXPECT_EQ(day59.renew_after, kStart + Days(60));

  // Past day 60 valid is false although 29 days remain: it means "no renewal needed", not
  // "unexpired". The checks then repeat at a short interval instead of waiting for a computed
  // date.
  RenewalDecision day61 = DecideRenewal(kStart, not_after, kStart + Days(61));
  EXPECT_FALSE(day61.valid);
  EXPECT_EQ(day61.next_check, hours(2));

  // A 3-hour lifetime has its renewal point at 2 hours, so this is one second past it. The retry
  // interval is shorter here than the 2 hours of the 90-day certificate.
  RenewalDecision short_lived = DecideRenewal(kStart, kStart + hours(3), kStart + hours(2) + seconds(1));
  EXPECT_FALSE(short_lived.valid);
  EXPECT_EQ(short_lived.next_check, hours(1));

  RenewalDecision expired = DecideRenewal(kStart, not_after, not_after + Days(1));
  EXPECT_FALSE(expired.valid);
}

// Runs the EC and the RSA pair with both encodings of their keys. A certificate on its own must
// leave the chain empty, since the leaf is not counted in it.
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
  // The key belongs to the first certificate of the input, which becomes the leaf; the one
  // appended after it goes into the chain. With the two swapped, the key would not match.
  Result<LoadedCertificate> chain = ParseKeyPair(ec.cert + rsa.cert, ec.key);
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(chain->tls.chain.size(), 1u);
}

// Differences between extreme time points do not fit the signed 64-bit count behind the clock, and
// signed overflow is undefined behaviour, so the arithmetic has to saturate.
TEST(Renewal, DatesAtTheLimitsOfTheTimeTypeDoNotOverflow) {
  RenewalDecision forever = DecideRenewal(kStart, TimePoint::max(), kStart + Days(1));
  EXPECT_TRUE(forever.valid);
  // With a nanosecond clock the latest time point is in 2262. From kStart in 2023 that is about
  // 238 years, and two thirds of it, about 159 years, stays above the 100 asked for here.
  EXPECT_GT(forever.next_check, Days(365 * 100));
  // The span runs from 1677 to 2262, about 584 years or twice what the duration can hold, so the
  // lifetime is clamped. Validity must not suffer from the clamp: two thirds of the clamped value
  // counted from 1677 would end around 1872, long before kStart, and wrongly report renewal due.
  RenewalDecision widest = DecideRenewal(TimePoint::min(), TimePoint::max(), kStart);
  EXPECT_TRUE(widest.valid);
  EXPECT_EQ(widest.lifetime, std::chrono::nanoseconds::max());
  // An end before the start overflows in the negative direction. It must come out as not valid
  // rather than wrap around to a long positive lifetime.
  RenewalDecision reversed = DecideRenewal(TimePoint::max(), TimePoint::min(), kStart);
  EXPECT_FALSE(reversed.valid);
}

TEST(ParseKeyPair, NoExpiryDateReadsAsTheLatestTimePoint) {
  // RFC 5280 4.1.2.5: 99991231235959Z means "no well-defined expiration".
  const testing::PemPair pair = testing::MakeCertificateWithDates("20240101000000Z", "99991231235959Z");
  Result<LoadedCertificate> loaded = ParseKeyPair(pair.cert, pair.key);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // 1'704'067'200 is 2024-01-01T00:00:00Z, so the start date is read exactly while the end in year
  // 9999, beyond the range of the clock, is clamped.
  EXPECT_EQ(loaded->not_before, TimePoint(seconds(1'704'067'200)));
  EXPECT_EQ(loaded->not_after, TimePoint::max());
  // The clamped date has to work in the renewal rule as well: late 2024 is less than a year into a
  // span of some 238 years.
  EXPECT_TRUE(DecideRenewal(loaded->not_before, loaded->not_after, kStart + Days(365)).valid);
}

// The two pairs share their dates but not their keys, so the mismatch case fails on the key alone.
// Where the expected text is just "key" or "certificate", the test pins which input gets the blame
// and leaves the wording open.
TEST(ParseKeyPair, RejectsWhatIsNotAMatchingPair) {
  const testing::PemPair a = testing::MakeCertificate(kStart, kStart + Days(90));
  const testing::PemPair b = testing::MakeCertificate(kStart, kStart + Days(90));
  // The PEM header line takes 28 characters, so offset 60 lies inside the first base64 line. Four
  // characters are swapped for four that base64 does not use; length and PEM framing stay intact,
  // so the failure comes from the body.
  const std::string mangled = a.cert.substr(0, 60) + "!!!!" + a.cert.substr(64);
  // The binary case passes its length of 4 explicitly, because the zero byte at its end would
  // otherwise be dropped as a string terminator.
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

// A start of the certificate store over a state directory: the temporary
// files cleaned up and the pair on disk loaded, as the state object's
// creation does.
struct StartedStore {
  std::unique_ptr<StateFileStore> files;
  std::unique_ptr<CertificateStore> certs;
  Error load;  // what the first load said
};

class CertificateStateTest : public ::testing::Test {
 protected:
  StartedStore Start(const std::string& dir) {
    StartedStore out;
    out.files = std::make_unique<StateFileStore>(dir, "test", clock_);
    out.certs = std::make_unique<CertificateStore>(*out.files, clock_);
    EXPECT_FALSE(out.files->CleanUpTemporaries(logs_.context()));
    out.load = out.certs->Load(logs_.context());
    return out;
  }
  CertificateStore& Create() {
    started_ = Start(dir_.path());
    return *started_.certs;
  }
  void Install(const testing::PemPair& pair) {
    testing::WriteFile(dir_.Join("test/cert.pem"), pair.cert);
    testing::WriteFile(dir_.Join("test/key.pem"), pair.key);
  }
  FakeClock clock_;
  testing::TempDir dir_;
  testing::LogCapture logs_;
  StartedStore started_;
};

TEST_F(CertificateStateTest, NoCertificateAnywhere) {
  CertificateStore& certs = Create();
  EXPECT_TRUE(IsNotExist(started_.load));  // missing files: the state object says nothing
  EXPECT_FALSE(certs.Have());
  const Error missing = Error::New("none here");
  EXPECT_EQ(certs.Get(missing).error().message(), "none here");
  CertificateDatesResult dates = certs.Dates();
  EXPECT_TRUE(dates.err.Is(ErrNoCertificate()));
  EXPECT_EQ(dates.remaining.count(), 0);
  EXPECT_TRUE(certs.Validity(logs_.context()).err.Is(ErrNoCertificate()));
  EXPECT_EQ(certs.ExpiryGaugeValue(), 0);
}

// What the state object makes of a store without a certificate.
TEST_F(CertificateStateTest, NoCertificateAnywhereThroughTheStateObject) {
  AppConfigOptions options;
  options.clock = &clock_;
  options.transport = std::make_shared<testing::ScriptedTransport>();
  auto config = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE((*config)->HaveCertificate());
  Result<api::TlsCertificate> client = (*config)->GetClientCertificate();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "no client certificate available (pending approval or not issued)");
  EXPECT_TRUE(client.error().Is(ErrNoCertificate()));
  EXPECT_EQ((*config)->GetCertificate().error().message(), "no certificate available (pending approval or not issued)");
  EXPECT_TRUE((*config)->GetCertificate().error().Is(ErrNoCertificate()));
  EXPECT_TRUE((*config)->CertificateDates().err.Is(ErrNoCertificate()));
  EXPECT_TRUE((*config)->CheckCertificateValidity(logs_.context()).err.Is(ErrNoCertificate()));
  EXPECT_FALSE(logs_.Has({"load certificate"}));  // missing files are not worth a message
}

TEST_F(CertificateStateTest, CertWithoutKeyIsLoggedAndNotLoaded) {
  testing::WriteFile(dir_.Join("test/cert.pem"), testing::MakeCertificate(kStart, kStart + Days(90)).cert);
  CertificateStore& certs = Create();
  EXPECT_FALSE(certs.Have());
  EXPECT_TRUE(IsNotExist(started_.load));
  EXPECT_TRUE(logs_.Has({"level=ERROR", "Failed to read key.pem"}));
}

TEST_F(CertificateStateTest, MismatchedPairIsLoggedAndKeepsThePreviousCertificate) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair good = testing::MakeCertificate(now - Days(1), now + Days(89));
  Install(good);
  CertificateStore& certs = Create();
  ASSERT_TRUE(certs.Have());
  testing::WriteFile(dir_.Join("test/key.pem"), testing::MakeCertificate(now, now + Days(1)).key);
  Error err = certs.Load(logs_.context());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("does not match"), std::string::npos) << err.message();
  EXPECT_TRUE(logs_.Has({"Failed to parse X509KeyPair", "does not match"}));
  EXPECT_TRUE(certs.Have());
  EXPECT_EQ(certs.Dates().not_after, now + Days(89));
}

TEST_F(CertificateStateTest, ValidityFollowsTheClock) {
  const TimePoint now = clock_.WallNow();
  Install(testing::MakeCertificate(now, now + Days(90)));
  CertificateStore& certs = Create();
  ASSERT_TRUE(certs.Have());
  clock_.Advance(Days(59));
  CertificateValidity day59 = certs.Validity(logs_.context());
  EXPECT_TRUE(day59.valid);
  EXPECT_EQ(day59.next_check, Days(1) + seconds(1));
  clock_.Advance(Days(2));
  CertificateValidity day61 = certs.Validity(logs_.context());
  EXPECT_FALSE(day61.valid);
  EXPECT_EQ(day61.next_check, hours(2));
  EXPECT_EQ(certs.ExpiryGaugeValue(), static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(90))));
  Result<api::TlsCertificate> client = certs.Get(Error::New("none"));
  ASSERT_TRUE(client.ok());
  EXPECT_NE(client->leaf, nullptr);
  EXPECT_NE(client->key, nullptr);
}

TEST_F(CertificateStateTest, CertificateWithoutExpiryIsValid) {
  Install(testing::MakeCertificateWithDates("20200101000000Z", "99991231235959Z"));
  CertificateStore& certs = Create();
  ASSERT_TRUE(certs.Have());
  EXPECT_GT(certs.Dates().remaining, Days(365 * 200));
  CertificateValidity validity = certs.Validity(logs_.context());
  EXPECT_FALSE(validity.err);
  EXPECT_TRUE(validity.valid);
  EXPECT_GT(certs.ExpiryGaugeValue(), 9.2e9);  // 2262, the latest time point
}

TEST_F(CertificateStateTest, ExpiredCertificateIsStillPresent) {
  const TimePoint now = clock_.WallNow();
  Install(testing::MakeCertificate(now - Days(100), now - Days(10)));
  CertificateStore& certs = Create();
  EXPECT_TRUE(certs.Have());
  EXPECT_LT(certs.Dates().remaining.count(), 0);
  EXPECT_FALSE(certs.Validity(logs_.context()).valid);
}

TEST_F(CertificateStateTest, SavedKeyIsPrivateAndDeletingFilesDoesNotUnload) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair pair = testing::MakeCertificate(now, now + Days(90));
  CertificateStore& certs = Create();
  ASSERT_FALSE(certs.Save(logs_.context(), pair.cert, pair.key));
  EXPECT_EQ(testing::FileMode(dir_.Join("test/key.pem")), 0600u);
  EXPECT_FALSE(certs.Have());  // saved, not loaded
  ASSERT_FALSE(certs.Load(logs_.context()));
  EXPECT_TRUE(certs.Have());
  std::filesystem::remove(dir_.Join("test/cert.pem"));
  EXPECT_TRUE(IsNotExist(certs.Load(logs_.context())));
  EXPECT_TRUE(certs.Have());
  EXPECT_EQ(logs_.All().find("PRIVATE KEY"), std::string::npos);
}

// A pair the service issued is stored only when it could be used: one that
// does not parse or match, or has expired, leaves the stored pair alone.
TEST_F(CertificateStateTest, OnlyAUsableIssuedPairIsStored) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair stored = testing::MakeCertificate(now - Days(1), now + Days(89));
  const testing::PemPair other = testing::MakeCertificate(now, now + Days(90));
  const testing::PemPair expired = testing::MakeCertificate(now - Days(90), now - Days(1));
  Install(stored);
  CertificateStore& certs = Create();
  struct Case {
    const char* name;
    std::string cert, key;
    const char* log;
  };
  const Case cases[] = {
      {"mismatched", other.cert, stored.key, "ignoring invalid certificate in config answer"},
      {"garbage", "junk", "junk", "ignoring invalid certificate in config answer"},
      {"expired", expired.cert, expired.key, "ignoring expired certificate in config answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const LoadedCertificate>> issued =
        certs.StoreIssued(logs_.context(), log::FromContext(logs_.context()), c.cert, c.key, "trace-1");
    ASSERT_TRUE(issued.ok());
    EXPECT_EQ(*issued, nullptr);
    EXPECT_TRUE(logs_.Has({"level=ERROR", c.log, "trace=trace-1"}));
    EXPECT_EQ(testing::ReadFile(dir_.Join("test/cert.pem")), stored.cert);
    EXPECT_EQ(testing::ReadFile(dir_.Join("test/key.pem")), stored.key);
  }
  Result<std::shared_ptr<const LoadedCertificate>> issued =
      certs.StoreIssued(logs_.context(), log::FromContext(logs_.context()), other.cert, other.key, "trace-2");
  ASSERT_TRUE(issued.ok());
  ASSERT_NE(*issued, nullptr);
  EXPECT_EQ((*issued)->not_after, now + Days(90));
  EXPECT_EQ(testing::ReadFile(dir_.Join("test/cert.pem")), other.cert);
  EXPECT_EQ(certs.Dates().not_after, now + Days(89));  // stored, not installed
}

// The hook receives just the temporary path, so the recorder reaches the test's vector through
// this pointer. It must be set before the hook is installed.
std::vector<std::string>* g_renamed = nullptr;
// Keeps the part after the last slash: "/tmp/x/test/key.pem.tmp.1" becomes "key.pem.tmp.1".
void RecordRename(const std::string& temp) { g_renamed->push_back(temp.substr(temp.rfind('/') + 1)); }

// Both new files are whole before either takes its place, and the key
// takes its place first: the order the start-up rule relies on.
TEST_F(CertificateStateTest, BothNewFilesAreWrittenBeforeTheKeyThenTheCertificateTakeTheirPlace) {
  const TimePoint now = clock_.WallNow();
  const testing::PemPair pair = testing::MakeCertificate(now, now + Days(90));
  CertificateStore& certs = Create();
  std::vector<std::string> renamed;
  g_renamed = &renamed;
  replace_file_after_rename_hook = RecordRename;
  Error err = certs.Save(logs_.context(), pair.cert, pair.key);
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
  CertificateStore& certs = Create();
  ASSERT_TRUE(certs.Have());
  std::vector<std::string> snapshots;
  g_snapshots = &snapshots;
  g_snapshot_source = dir_.path();
  replace_file_before_rename_hook = Snapshot;
  replace_file_after_rename_hook = Snapshot;
  Error err = certs.Save(logs_.context(), new_pair.cert, new_pair.key);
  replace_file_before_rename_hook = nullptr;
  replace_file_after_rename_hook = nullptr;
  ASSERT_FALSE(err);
  // Two temporary files written, their two renames, the key's and the
  // certificate's: the last one is the finished change.
  ASSERT_EQ(snapshots.size(), 6u);
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE("killed after step " + std::to_string(i + 1));
    const bool committed = i >= 4;  // the new key is in place
    StartedStore started = Start(snapshots[i]);
    ASSERT_FALSE(started.load) << started.load.message();
    ASSERT_TRUE(started.certs->Have());
    EXPECT_EQ(started.certs->Dates().not_after, committed ? now + Days(90) : now + Days(20));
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
  transport->Repeat(testing::StatusAnswer(200, answer.dump()));
  AppConfigOptions options;
  options.clock = &clock_;
  options.transport = transport;
  auto created = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::shared_ptr<AppConfig>& config = *created;
  EXPECT_TRUE(logs_.Has({"load certificate", "does not match"}));
  EXPECT_FALSE(config->HaveCertificate());
  ASSERT_EQ(transport->RequestCount(), 1u);
  EXPECT_NE(transport->Requests()[0].url.find("?request_certificate=true"), std::string::npos);
  // The issued pair was stored; the next load (a start, here) installs it.
  auto restarted = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  ASSERT_TRUE((*restarted)->HaveCertificate());
  EXPECT_EQ((*restarted)->CertificateDates().not_after, now + Days(90));
}

// Fetches (which save the pair) and loads run at once on the waits and the
// reload task: a load must never see one file of a save in progress, and
// two saves must not leave one's certificate with the other's key.
TEST_F(CertificateStateTest, ConcurrentSavesAndLoadsNeverMixThePair) {
  const TimePoint now = clock_.WallNow();
  std::vector<testing::PemPair> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(testing::MakeCertificate(now, now + Days(30 + i)));
  Install(pairs[0]);
  CertificateStore& certs = Create();
  ASSERT_TRUE(certs.Have());
  std::atomic<int> save_failures{0};
  std::atomic<int> load_failures{0};
  std::vector<std::thread> threads;
  for (int w = 1; w <= 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        if (certs.Save(logs_.context(), pairs[w].cert, pairs[w].key)) ++save_failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 60; ++i) {
      if (certs.Load(logs_.context())) ++load_failures;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(save_failures, 0);
  EXPECT_EQ(load_failures, 0);
  EXPECT_FALSE(logs_.Has({"Failed to parse X509KeyPair"}));
  EXPECT_FALSE(certs.Load(logs_.context()));
  const double expiry = certs.ExpiryGaugeValue();
  EXPECT_TRUE(expiry == static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(31))) ||
              expiry == static_cast<double>(std::chrono::system_clock::to_time_t(now + Days(32))))
      << expiry;
}

// What the service made of the installed certificate decides whether it
// stays usable: a refusal, or connections ended unanswered twice before
// any answer, make it count as missing; once answered, only a refusal
// does; news of a certificate that is no longer installed changes nothing.
TEST_F(CertificateStateTest, WhatTheServiceMadeOfTheCertificateDecidesWhetherItStaysUsable) {
  using Outcome = api::ClientCertificateOutcome;
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    bool about_another = false;
    bool usable;
  };
  const Case cases[] = {
      {"refused", {Outcome::kRefused}, false, false},
      {"ended unanswered once", {Outcome::kEndedUnanswered}, false, true},
      {"ended unanswered twice", {Outcome::kEndedUnanswered, Outcome::kEndedUnanswered}, false, false},
      {"answered, then ended unanswered twice",
       {Outcome::kAnswered, Outcome::kEndedUnanswered, Outcome::kEndedUnanswered},
       false,
       true},
      {"answered, then refused", {Outcome::kAnswered, Outcome::kRefused}, false, false},
      {"another certificate refused", {Outcome::kRefused}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::quorvel::testing::ProcessLogCapture process_log;
    const auto now = clock_.WallNow();
    Install(testing::MakeCertificate(now - Days(1), now + Days(89)));
    CertificateStore& certs = Create();
    ASSERT_TRUE(certs.Have());
    Result<api::TlsCertificate> presented = certs.Get(Error::New("none"));
    ASSERT_TRUE(presented.ok());
    if (c.about_another) {
      const testing::PemPair other = testing::MakeCertificate(now, now + Days(90));
      presented = ParseKeyPair(other.cert, other.key).value().tls;
    }
    for (Outcome outcome : c.outcomes) certs.Report(*presented, outcome, Error::New("read: broken pipe"));
    EXPECT_EQ(certs.Have(), c.usable);
    EXPECT_EQ(certs.Get(Error::New("none")).ok(), c.usable);
    // The task that replaces a refused certificate hears of it (at once,
    // here: the refusal came first).
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.usable) cancel();
    EXPECT_EQ(certs.WaitForRefusal(ctx), !c.usable);
    cancel();
    if (c.usable) continue;
    // Missing, so every fetch asks for a new one, and the same pair on disk
    // is not loaded again.
    EXPECT_TRUE(certs.Validity(logs_.context()).err.Is(ErrNoCertificate()));
    EXPECT_TRUE(certs.Dates().err.Is(ErrNoCertificate()));
    EXPECT_TRUE(certs.Load(logs_.context()).Is(ErrCertificateRefused()));
    EXPECT_FALSE(certs.Have());
    EXPECT_NE(process_log.All().find("level=WARN msg=\"client certificate refused by the service, requesting a new one\""),
              std::string::npos)
        << process_log.All();
  }
}

// Issued again by the service in answer to a fetch, a refused certificate
// is usable again: that is the service's call.
TEST_F(CertificateStateTest, ARefusedCertificateIssuedAgainIsUsableAgain) {
  const auto now = clock_.WallNow();
  const testing::PemPair pair = testing::MakeCertificate(now - Days(1), now + Days(89));
  Install(pair);
  CertificateStore& certs = Create();
  certs.Report(certs.Get(Error::New("none")).value(), api::ClientCertificateOutcome::kRefused, Error::New("alert"));
  ASSERT_FALSE(certs.Have());
  Result<std::shared_ptr<const LoadedCertificate>> issued =
      certs.StoreIssued(logs_.context(), log::FromContext(logs_.context()), pair.cert, pair.key, "trace-1");
  ASSERT_TRUE(issued.ok());
  ASSERT_NE(*issued, nullptr);
  EXPECT_FALSE(certs.Install(*issued));
  EXPECT_TRUE(certs.Have());
}

}  // namespace
}  // namespace quorvel::state
