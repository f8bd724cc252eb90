// The configuration fetch against the Node fake service over real TLS (the
// test root reaches the system trust store through SSL_CERT_FILE).
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "api/pool_flusher.h"
#include "state/app_config.h"
#include "state/monitor_status_config.h"
#include "state_test_support.h"
#include "support/agent_workspace.h"

namespace quorvel::state {
namespace {

using Days = std::chrono::duration<int64_t, std::ratio<86400>>;
// The one key the fake service is started with. Tests that need a refusal write some other key,
// and one test searches the whole log for this value.
const char kKey[] = "0123456789abcdef0123456789abcdef";

// A test first writes a key into state.json, then calls Create(), which loads that file and
// fetches from the service through API_HOST. Script() queues one-off answers, Monitor() changes
// what the service answers otherwise, and Calls() shows which requests arrived. Calling Create()
// again on the same directory plays the part of a restart, as only the files carry over.
class ConfigFetchTest : public ::testing::Test {
 protected:
  // A fake service of the test's own, which the code under test reaches
  // through API_HOST, trusting the test root through SSL_CERT_FILE.
  void SetUp() override {
    QUORVEL_REQUIRE_TEST_PKI();
    ::quorvel::testing::FakeServiceOptions options;
    options.api_key = kKey;
    auto started = ::quorvel::testing::FakeService::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().message();
    service_ = std::move(*started);
    // The environment is derived from the running service, so it can be set only after the start
    // has succeeded.
    env_.emplace(::quorvel::testing::AgentEnvFor(*service_));
  }
  // Creation fetches from the service, so each call also adds a config request to the recorded
  // calls. A failure is recorded and gives null, which is why callers assert on the pointer before
  // using it.
  std::shared_ptr<AppConfig> Create() {
    auto config = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false);
    EXPECT_TRUE(config.ok()) << config.error().message();
    return config.ok() ? *config : nullptr;
  }
  void WriteKey(const std::string& key) {
    testing::WriteFile(dir_.Join("test/state.json"), R"({"API":{"APIKey":")" + key + R"("}})");
  }
  static nlohmann::json Parsed(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, and the next check reports it
    // together with the text.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << text;
    return parsed;
  }
  // The next answers of the config endpoint, each action in JSON text.
  void Script(const std::string& action_json) {
    EXPECT_TRUE(service_->Script(Parsed(R"({"config":[)" + action_json + "]}"))) << service_->last_error();
  }
  void Monitor(const std::string& patch_json) {
    EXPECT_TRUE(service_->Monitor(Parsed(patch_json))) << service_->last_error();
  }
  // The recorded calls of `method`, the control plane's answer as JSON text.
  std::string Calls(const std::string& method) {
    // A failed control request gives an empty string, so a search for expected text then fails
    // instead of dereferencing a missing answer.
    auto answer = service_->Control("GET", "/control/calls?method=" + method);
    return answer ? answer->dump() : "";
  }
  std::string ApiBase() const { return service_->ApiURL(); }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::unique_ptr<::quorvel::testing::FakeService> service_;
  std::optional<::quorvel::testing::ScopedEnv> env_;  // puts the environment back before the service stops
};

// Follows one installation through its life: a first start without a certificate, a restart that
// loads the issued pair, a fetch that brings nothing new and one that does.
TEST_F(ConfigFetchTest, FetchesOverTlsIssuesCertificateAndDetectsChange) {
  WriteKey(kKey);
  auto config = Create();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->ServerName(), "mon1");
  EXPECT_EQ(config->TLSName(), "mon1.test.mon.quorvel.example");
  EXPECT_TRUE(config->IPv4().IsLive());
  EXPECT_EQ(config->IPv6().IP->String(), "2001:db8:1::1");
  // The calls are dumped as compact JSON, so the patterns searched for below have no space after a
  // colon.
  const std::string calls = Calls("config");
  // No certificate: asked for one, silently.
  EXPECT_NE(calls.find("\"request_certificate\":\"true\""), std::string::npos) << calls;
  EXPECT_NE(calls.find(std::string("Bearer ") + kKey), std::string::npos);
  EXPECT_NE(calls.find("\"path\":\"/monitor/api/config?request_certificate=true\""), std::string::npos) << calls;
  EXPECT_FALSE(logs_.Has({"certificate expiring"}));
  EXPECT_FALSE(logs_.Has({"check certificate validity"}));
  // The issued pair was written, not loaded; the next load installs it.
  EXPECT_TRUE(testing::Exists(dir_.Join("test/cert.pem")));
  // The private key file must be readable and writable by its owner alone.
  EXPECT_EQ(testing::FileMode(dir_.Join("test/key.pem")), 0600u);
  EXPECT_FALSE(config->HaveCertificate());
  config = Create();  // a start loads it
  ASSERT_NE(config, nullptr);
  EXPECT_TRUE(config->HaveCertificate());

  // Same answer again: not changed, nobody woken.
  ConfigChangeWaiter waiter = config->WaitForConfigChange(Context::Background());
  Result<bool> again = config->LoadAPIAppConfig(logs_.context());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_FALSE(waiter.Done());
  // The service pauses IPv4: changed and notified.
  Monitor(R"({"ipv4":{"status":"paused"}})");
  // The waiter is still the one registered before the unchanged fetch, so this shows that the
  // earlier fetch did not use it up and that a real change fires it.
  Result<bool> paused = config->LoadAPIAppConfig(logs_.context());
  ASSERT_TRUE(paused.ok());
  EXPECT_TRUE(*paused);
  EXPECT_TRUE(waiter.Done());
  EXPECT_FALSE(config->IPv4().IsLive());
  // The capture covers both creations and the later fetches, so a key logged by one of them would
  // be found here.
  EXPECT_EQ(logs_.All().find(kKey), std::string::npos);  // the key is never logged
}

TEST_F(ConfigFetchTest, ApiHostWithOrWithoutSlashGivesOneSlash) {
  WriteKey(kKey);
  auto config = Create();
  ASSERT_NE(config, nullptr);
  ::setenv("API_HOST", (ApiBase() + "/").c_str(), 1);
  // API_HOST was changed after creation, so this load also shows that the variable is read again
  // for a later fetch.
  ASSERT_TRUE(config->LoadAPIAppConfig(logs_.context()).ok());
  const std::string calls = Calls("config");
  // Plain joining of a base ending in a slash with the path would give "//monitor". The "//" after
  // the scheme does not match this pattern.
  EXPECT_EQ(calls.find("//monitor"), std::string::npos) << calls;
  // Two loads log the same URL: the one in Create() with the base as given, and the explicit one
  // with the slash added.
  EXPECT_EQ(logs_.Count({"loading config from api", "configURL=" + ApiBase() + "/monitor/api/config"}), 2);
}

TEST_F(ConfigFetchTest, RenewalRequestRule) {
  WriteKey(kKey);
  const auto now = std::chrono::system_clock::now();
  // The pair is 80 days into a 90-day life with 10 days left, which is inside the renewal window.
  // It is dated by the system clock because Create() passes no clock of its own.
  const testing::PemPair aging = testing::MakeCertificate(now - Days(80), now + Days(10));
  testing::WriteFile(dir_.Join("test/cert.pem"), aging.cert);
  testing::WriteFile(dir_.Join("test/key.pem"), aging.key);
  // The service hands out no pair, so the aging certificate stays in use and is not replaced by
  // the first fetch.
  Monitor(R"({"certificate":"none"})");
  auto config = Create();
  ASSERT_NE(config, nullptr);
  ASSERT_TRUE(config->HaveCertificate());
  EXPECT_EQ(logs_.Count({"certificate expiring, request renewal", "nextCheck=2h0m0s"}), 1);
  // A fresh capture holds only the lines of the explicit request. That request asks for a
  // certificate whatever the expiry, so the renewal message must not appear.
  testing::LogCapture explicit_logs;
  ASSERT_TRUE(config->LoadAPIAppConfigWithCertificateRequest(explicit_logs.context()).ok());
  EXPECT_FALSE(explicit_logs.Has({"certificate expiring"}));
  const std::string calls = Calls("config");
  size_t requests = 0;
  // Counts the matches by moving one character past each. The form with "=" is found in the
  // recorded path, while the parsed query has the name and value as separate JSON strings, so a
  // request counts once. The two expected are the creation and the explicit request.
  for (size_t at = 0; (at = calls.find("request_certificate=true", at)) != std::string::npos; ++at) ++requests;
  EXPECT_EQ(requests, 2u) << calls;
}

// A refused key does not make creation fail: the object comes up without a key, while the file
// keeps the old one.
TEST_F(ConfigFetchTest, UnauthorizedAtCreationClearsKeyInMemoryOnly) {
  WriteKey("wrong-key");
  auto config = Create();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->APIKey(), "");
  EXPECT_TRUE(logs_.Has({"API key unauthorized, clearing it"}));
  EXPECT_TRUE(logs_.Has({"level=WARN", "API authorization failed", "trace="}));
  EXPECT_NE(testing::ReadFile(dir_.Join("test/state.json")).find("wrong-key"), std::string::npos);
  // Wrapped by a caller, still recognised.
  ASSERT_FALSE(config->SetAPIKey("wrong-again"));
  // Creation swallowed the refusal, but a direct fetch hands it to its caller. A key had to be set
  // again first, because creation had cleared the one in memory.
  Result<bool> r = config->LoadAPIAppConfig(logs_.context());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Error::Wrap("waiting for config", r.error()).Is(ErrUnauthorized()));
}

TEST_F(ConfigFetchTest, AnExplicitCertificateRequestInstallsWhatItGets) {
  WriteKey(kKey);
  // Without a pair from the service the object starts with no certificate, so the later steps can
  // tell storing a pair from installing it.
  Monitor(R"({"certificate":"none"})");
  auto config = Create();
  ASSERT_NE(config, nullptr);
  ASSERT_FALSE(config->HaveCertificate());
  Monitor(R"({"certificate":"client"})");
  // A plain fetch stores the pair for the next load only.
  ASSERT_TRUE(config->LoadAPIAppConfig(logs_.context()).ok());
  EXPECT_TRUE(testing::Exists(dir_.Join("test/cert.pem")));
  EXPECT_FALSE(config->HaveCertificate());
  // An explicit request stores it and puts it in use, and waiters learn of it.
  ConfigChangeWaiter waiter = config->WaitForConfigChange(Context::Background());
  // The waiter was registered after the plain fetch, so only this request can have fired it.
  ASSERT_TRUE(config->LoadAPIAppConfigWithCertificateRequest(logs_.context()).ok());
  EXPECT_TRUE(config->HaveCertificate());
  EXPECT_TRUE(waiter.Done());
}

TEST_F(ConfigFetchTest, DeferredFetchKeepsARefusedKeyAndSurvivesAnAPIThatIsDown) {
  WriteKey("wrong-key");
  AppConfigOptions options;
  // With this option creation reads the disk only. The refused key therefore stays in memory,
  // since no answer has come that could clear it.
  options.defer_api_fetch = true;
  auto created = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto config = *created;
  EXPECT_EQ(config->APIKey(), "wrong-key");
  // An empty list of calls proves that creation sent no request, rather than sending one and
  // ignoring the answer.
  EXPECT_EQ(Calls("config"), R"({"calls":[]})");
  // The caller's own fetch sees the refusal.
  Result<bool> r = config->LoadAPIAppConfig(logs_.context());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrUnauthorized()));

  // Nothing listens: creation still succeeds from the disk alone.
  service_.reset();
  ::setenv("API_HOST", "https://127.0.0.1:9", 1);
  WriteKey(kKey);
  // The service is gone and API_HOST points to a port where nobody answers, so a creation that
  // tried to fetch would fail here.
  auto offline = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false, options);
  ASSERT_TRUE(offline.ok()) << offline.error().message();
  EXPECT_EQ((*offline)->APIKey(), kKey);
  ::unsetenv("API_HOST");
}

// A failed fetch must leave the name, the waiters, the state file and the remembered digest as
// they were. Each bad answer is tried on a running object and on a new start.
TEST_F(ConfigFetchTest, ErrorAnswersChangeNothing) {
  WriteKey(kKey);
  auto config = Create();
  ASSERT_NE(config, nullptr);
  // Taken after creation, so that anything the first start saved is already part of the reference.
  const std::string state_before = testing::ReadFile(dir_.Join("test/state.json"));
  const std::string long_text(300, 'x');
  // Each case pairs a scripted action with a part of the error it must cause. The 500 answer sets
  // no Traceid, so its expected text stops before the id. The nested case opens 40 arrays against
  // a limit of 32 levels, and the large one sends 2097152 filler bytes against a limit of 1048576.
  // The 300-byte address must come back whole in the message, not shortened.
  const struct {
    const char* name;
    std::string action;
    std::string error_part;
  } cases[] = {
      {"403", R"({"httpStatus":403,"body":"no","headers":{"Traceid":"t-403"}})", "unexpected response code: 403 (trace t-403)"},
      {"500", R"({"httpStatus":500,"body":"boom"})", "unexpected response code: 500 (trace "},
      {"bad json", R"({"httpStatus":200,"body":"{\"name\": ","contentType":"application/json"})", "invalid JSON"},
      {"wrong kinds", R"({"response":{"name":5}})", "name: expected string, got number"},
      {"mapped v4", R"({"response":{"name":"m","ipv4":{"status":"active","ip":"::ffff:192.0.2.1"}}})",
       "expected IPv4 address, got ::ffff:192.0.2.1"},
      {"v4 as v6", R"({"response":{"name":"m","ipv6":{"status":"active","ip":"192.0.2.1"}}})",
       "expected IPv6 address, got 192.0.2.1"},
      {"not an address", R"({"response":{"name":"m","ipv6":{"status":"active","ip":"fe80::zz"}}})",
       "error parsing IPv6 address \"fe80::zz\": "},
      {"zoned v4", R"({"response":{"ipv4":{"status":"active","ip":"fe80::1%eth0"}}})",
       "expected IPv4 address, got fe80::1%eth0"},
      {"NUL inside the address", R"({"response":{"ipv4":{"status":"active","ip":"192.0.2.1\u0000evil"}}})",
       "unexpected NUL byte"},
      {"deeply nested", R"({"response":{"name":"m","extra":)" + std::string(40, '[') + std::string(40, ']') + "}}",
       "config answer: invalid JSON: nested deeper than 32 levels"},
      {"2 MiB answer", R"({"response":{"name":"m","extra":")" + std::string(2 << 20, 'x') + R"("}})",
       "response body too large (limit 1048576 bytes)"},
      {"300-byte address", R"({"response":{"ipv4":{"status":"active","ip":")" + long_text + R"("}}})",
       "error parsing IPv4 address \"" + long_text + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scripted answer serves one request, so the same action is queued again below for the new
    // start.
    Script(c.action);
    ConfigChangeWaiter waiter = config->WaitForConfigChange(Context::Background());
    Result<bool> r = config->LoadAPIAppConfig(logs_.context());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    // A waiter fires on a change only, so a failed fetch must leave it pending. It is new in each
    // round and cancelled afterwards, so none stays registered.
    EXPECT_FALSE(waiter.Done());
    waiter.Cancel();
    EXPECT_EQ(config->ServerName(), "mon1");
    // A failing load (a start, here) saves nothing.
    Script(c.action);
    EXPECT_FALSE(NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false).ok());
    EXPECT_EQ(testing::ReadFile(dir_.Join("test/state.json")), state_before);
  }
  // The digest in memory is still that of the first answer: the same
  // answer again is no change.
  ConfigChangeWaiter waiter = config->WaitForConfigChange(Context::Background());
  // The scripted answers are used up by now, so the service gives its usual answer again. Had a
  // failed fetch replaced the digest, this one would be reported as a change.
  Result<bool> same = config->LoadAPIAppConfig(logs_.context());
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_FALSE(*same);
  EXPECT_FALSE(waiter.Done());
  waiter.Cancel();
}

// Unusual values that are still well formed are kept unaltered: a very long name with markup
// characters, a zoned IPv6 address, unknown members and an IPv4-mapped address in the IPv6 slot.
TEST_F(ConfigFetchTest, HostileButValidAnswersAreTakenAsTheyAre) {
  WriteKey(kKey);
  auto config = Create();
  ASSERT_NE(config, nullptr);
  const std::string long_name(300, 'n');
  Script(R"({"response":{"NAME":")" + long_name + R"(<&>","tls_name":"t","ipv4":{"status":"active","ip":""},)" +
         R"("ipv6":{"status":"testing","ip":"fe80::1%eth0"},"extra":{"x":[1]}}})");
  Result<bool> r = config->LoadAPIAppConfig(logs_.context());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(config->ServerName(), long_name + "<&>");
  EXPECT_FALSE(config->IPv4().IP.has_value());  // active without address: nothing
  // The status is dropped along with the missing address, so "active" alone never makes a protocol
  // live.
  EXPECT_EQ(config->IPv4().Status, "");
  EXPECT_EQ(config->IPv6().IP->String(), "fe80::1%eth0");
  // The status "testing" counts as live, just as "active" does.
  EXPECT_TRUE(config->IPv6().IsLive());
  Script(R"({"response":{"ipv6":{"status":"active","ip":"::ffff:198.51.100.1"}}})");
  ASSERT_TRUE(config->LoadAPIAppConfig(logs_.context()).ok());
  // The same kind of address is an error in the ipv4 member, as the "mapped v4" case of
  // ErrorAnswersChangeNothing shows.
  EXPECT_TRUE(config->IPv6().IP->Is4In6());  // mapped addresses count as IPv6
}

// Makes PEM text fit for a JSON string literal. Only newlines are replaced, which is enough
// because PEM has no quotes or backslashes; other text would need more escaping.
std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char ch : text) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return out;
}

// A 2xx answer whose pair is no working pair must leave the stored one: it
// is what the next start runs with. The rest of the answer still applies.
TEST_F(ConfigFetchTest, BadCertificatePairInAnswerLeavesStoredPairAlone) {
  WriteKey(kKey);
  ASSERT_NE(Create(), nullptr);  // the service issues a pair
  auto config = Create();        // which a start loads
  ASSERT_NE(config, nullptr);
  ASSERT_TRUE(config->HaveCertificate());
  const std::string good_cert = testing::ReadFile(dir_.Join("test/cert.pem"));
  const std::string good_key = testing::ReadFile(dir_.Join("test/key.pem"));

  const auto now = std::chrono::system_clock::now();
  const testing::PemPair other = testing::MakeCertificate(now, now + Days(90));
  // A second, separately made pair: its key is well formed but does not belong to the certificate
  // of the first.
  const testing::PemPair another = testing::MakeCertificate(now, now + Days(90));
  // The validity ended one second ago, so this pair fails by its dates alone.
  const testing::PemPair expired = testing::MakeCertificate(now - Days(90), now - std::chrono::seconds(1));
  const struct {
    const char* what;
    std::string cert;
    std::string key;
  } cases[] = {
      {"no key", other.cert, ""},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", other.key},
      {"no PEM at all", "garbage", "garbage"},
      {"key of another certificate", other.cert, another.key},
      {"expired", expired.cert, expired.key},
  };
  int name = 0;
  for (const auto& c : cases) {
    // Each case gets a new name, mon-1 to mon-5. Seeing it in ServerName() proves that the rest of
    // the answer was applied although its pair was refused.
    const std::string monitor = "mon-" + std::to_string(++name);
    Script(R"({"response":{"name":")" + monitor + R"(","tls":{"cert":")" + JsonEscaped(c.cert) +
           R"(","key":")" + JsonEscaped(c.key) + R"("}}})");
    Result<bool> changed = config->LoadAPIAppConfig(logs_.context());
    ASSERT_TRUE(changed.ok()) << c.what << ": " << changed.error().message();
    EXPECT_EQ(config->ServerName(), monitor) << c.what;
    EXPECT_EQ(testing::ReadFile(dir_.Join("test/cert.pem")), good_cert) << c.what;
    EXPECT_EQ(testing::ReadFile(dir_.Join("test/key.pem")), good_key) << c.what;
  }
  // The first four cases are no working pair and log one message each; the fifth is sound but out
  // of date and has its own message.
  EXPECT_EQ(logs_.Count({"level=ERROR", "ignoring invalid certificate in config answer"}), 4);
  EXPECT_EQ(logs_.Count({"level=ERROR", "ignoring expired certificate in config answer"}), 1);
  // The refused answers contained private keys, and reporting them must not copy that text into
  // the log.
  EXPECT_EQ(logs_.All().find("PRIVATE KEY"), std::string::npos);

  // A restart still has the working pair.
  auto restarted = Create();
  ASSERT_NE(restarted, nullptr);
  EXPECT_TRUE(restarted->HaveCertificate());
  EXPECT_FALSE(logs_.Has({"Failed to parse X509KeyPair"}));
}

TEST_F(ConfigFetchTest, CancellationAbortsASlowAnswer) {
  WriteKey(kKey);
  auto config = Create();
  ASSERT_NE(config, nullptr);
  Script(R"({"delayMs":8000})");
  // The deadline of 300 ms passes long before the 8 s delay of the answer is over.
  auto [ctx, cancel] = WithTimeout(logs_.context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Result<bool> r = config->LoadAPIAppConfig(ctx);
  // Called after the fetch has returned, so the error checked next comes from the deadline and not
  // from this cancel.
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().message();
  // Five seconds lie well above the 300 ms deadline, to allow for a slow machine, and below the 8
  // s delay, so a fetch that waited for the answer would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Trusting another root makes the handshake fail, and unlike a refused key this makes creation
// itself fail.
TEST_F(ConfigFetchTest, UntrustedServerIsATransportError) {
  WriteKey(kKey);
  ::setenv("SSL_CERT_FILE", (::quorvel::testing::TestPkiDir() + "/other-ca.pem").c_str(), 1);
  auto config = NewAppConfig(logs_.context(), depenv::DeploymentEnvironment::kTest, dir_.path(), false);
  ASSERT_FALSE(config.ok());
  EXPECT_NE(config.error().message().find("Get "), std::string::npos) << config.error().message();
  // The TLS cause must still be recognisable in the error that creation returns, not just in its
  // text.
  EXPECT_TRUE(api::isTLSError(config.error())) << config.error().message();
}

TEST(ConfigAnswer, FirstValueOnlyAndMembersInAnyCase) {
  // Decoding stops after the first complete JSON value, so the text behind it is ignored.
  Result<MonitorStatusConfig> c = DecodeMonitorStatusConfig(R"({"Name":"a","IPV4":{"Status":"active","IP":"198.51.100.9"}} trailing junk)");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->Name, "a");
  EXPECT_EQ(c->IPv4.IP, "198.51.100.9");
  // An empty body holds no value, an array is not the object expected, and a tls member must be an
  // object, not a string.
  EXPECT_FALSE(DecodeMonitorStatusConfig("").ok());
  EXPECT_FALSE(DecodeMonitorStatusConfig("[1]").ok());
  EXPECT_FALSE(DecodeMonitorStatusConfig(R"({"tls":"x"})").ok());
}

TEST(ConfigAnswer, OfTwoCaseVariantMembersTheLaterInTheDocumentWins) {
  // The two bodies mirror each other, so a decoder that favoured one spelling would fail on one of
  // them. Only the order in the document gives "second" and the address ending in .2 both times,
  // at the top level and inside ipv4.
  for (const auto& [body, name, ip] : {
           std::tuple{R"({"name":"first","NAME":"second","ipv4":{"ip":"198.51.100.1","IP":"198.51.100.2"}})",
                      "second", "198.51.100.2"},
           std::tuple{R"({"NAME":"first","name":"second","ipv4":{"IP":"198.51.100.1","ip":"198.51.100.2"}})",
                      "second", "198.51.100.2"},
       }) {
    Result<MonitorStatusConfig> c = DecodeMonitorStatusConfig(body);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->Name, name) << body;
    EXPECT_EQ(c->IPv4.IP, ip) << body;
  }
}

}  // namespace
}  // namespace quorvel::state
