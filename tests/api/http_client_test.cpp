// The HTTP layer on its own: IP version per request, the connection hook,
// header validation, the CA pool and the settings values.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <vector>

#include "api/cert_pool.h"
#include "api/client.h"
#include "api/secure_endpoint.h"
#include "api/http_client.h"
#include "api/ip_version.h"
#include "api_test_util.h"

namespace quorvel::api {
namespace {

// The version is a value in the context: unset, it reads as IPVersionAny, and a context derived
// from one that has a version may replace it. Here v6 is wrapped again with IPVersion4 and the
// inner setting wins.
TEST(IPVersionTest, TravelsInTheContext) {
  Context bg = Context::Background();
  EXPECT_EQ(GetIPVersionFromContext(bg), IPVersionAny);
  Context v6 = WithIPVersion(bg, IPVersion6);
  EXPECT_EQ(GetIPVersionFromContext(v6), IPVersion6);
  EXPECT_EQ(GetIPVersionFromContext(WithIPVersion(v6, IPVersion4)), IPVersion4);
  // The numbers themselves are pinned, so reordering the enumerators breaks this test.
  EXPECT_EQ(static_cast<int>(IPVersion4), 1);
  EXPECT_EQ(static_cast<int>(IPVersion6), 2);
}

class HttpClientTest : public testing::FakeServiceTest {};

TEST_F(HttpClientTest, IPVersionSelectsTheFamilyAndTheHookSeesEveryConnection) {
  auto client = FlushingClient(Settings());
  struct Case {
    IPVersion version;
    const char* ip;
  };
  for (const Case& c : {Case{IPVersion6, "::1"}, Case{IPVersion4, "127.0.0.1"}}) {
    SCOPED_TRACE(c.ip);
    std::vector<ConnectionInfo> seen;
    // The hook holds seen by reference. Both are local to one pass of the loop, so each family
    // starts with an empty list.
    Context ctx = WithConnectionHook(WithIPVersion(Context::Background(), c.version),
                                     [&](const ConnectionInfo& info) { seen.push_back(info); });
    HttpRequest req;
    req.url = service_->RpcURL("localhost") + "/monitor.v2.MonitorService/GetConfig";
    for (int i = 0; i < 2; i++) {
      auto resp = client.Do(ctx, req);  // GET: 405 from the Connect router
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status, 405);
      EXPECT_EQ(resp->remote_ip, c.ip);
      EXPECT_EQ(resp->remote_port, service_->rpc_port());
      // False for i == 0, which has to dial, and true for i == 1.
      EXPECT_EQ(resp->reused_connection, i == 1);
    }
    ASSERT_EQ(seen.size(), 2u);  // the reused connection is reported too
    // An IPv6 address is put in brackets before the port, as in "[::1]:8443", because its own
    // colons would otherwise run into the port's.
    std::string want = std::string(c.version == IPVersion6 ? "[::1]" : "127.0.0.1") + ":" +
                       std::to_string(service_->rpc_port());
    EXPECT_EQ(seen[0].remote_addr, want);
    EXPECT_FALSE(seen[0].reused);
    EXPECT_EQ(seen[1].remote_addr, want);
    EXPECT_TRUE(seen[1].reused);
  }
  // Both connections stay pooled: back to IPv6 reuses the first one.
  HttpRequest req;
  // Path and status do not matter here, just the connection. This context carries no hook either.
  req.url = service_->RpcURL("localhost") + "/x";
  auto again = client.Do(WithIPVersion(Context::Background(), IPVersion6), req);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->remote_ip, "::1");
  EXPECT_TRUE(again->reused_connection);
}

// The second request proves that a pooled connection exists; without it, a new connection after
// the close would prove nothing.
TEST_F(HttpClientTest, CloseIdleConnectionsForcesANewConnection) {
  auto client = FlushingClient(Settings());
  HttpRequest req;
  req.url = service_->RpcURL() + "/nothing";
  ASSERT_TRUE(client.Do(Context::Background(), req).ok());
  auto reused = client.Do(Context::Background(), req);
  ASSERT_TRUE(reused.ok());
  EXPECT_TRUE(reused->reused_connection);
  // Read after the first connection's handshake, so the comparison below counts what happens after
  // the close and nothing earlier.
  int handshakes = auth_->handshakes();
  client.CloseIdleConnections();
  auto fresh = client.Do(Context::Background(), req);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->reused_connection);
  EXPECT_EQ(auth_->handshakes(), handshakes + 1);  // the certificate is asked again
}

TEST_F(HttpClientTest, NoPoolKeepsNoConnection) {
  HttpClientSettings s = Settings();
  // Zero means that no idle connection is kept, not that their number is unlimited: the second
  // request has to dial again.
  s.max_idle_connections = 0;
  auto client = FlushingClient(s);
  HttpRequest req;
  req.url = service_->RpcURL() + "/nothing";
  ASSERT_TRUE(client.Do(Context::Background(), req).ok());
  auto second = client.Do(Context::Background(), req);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->reused_connection);
}

TEST_F(HttpClientTest, UntrustedServerIsRejectedWithoutTheTestRoot) {
  // Trusting another root (and not the system store) must fail verification.
  auto other = CertPool::FromPEM(ReadFile(testing::TestPkiDir() + "/other-ca.pem"));
  ASSERT_TRUE(other.ok());
  // The client certificate provider is the fixture's usual one; the trusted root is the
  // difference, so the failure comes from verifying the server.
  HttpClientSettings s = MonitorAPISettings(*other, auth_);
  auto client = NewHttpClient(s);
  // A pool that does not match the server is no error at construction. It shows up at the
  // handshake, inside Do.
  ASSERT_TRUE(client.ok());
  HttpRequest req;
  req.url = service_->RpcURL() + "/nothing";
  auto resp = client->Do(Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(isTLSError(resp.error())) << resp.error().message();
}

TEST(HttpClientValidationTest, HeaderFieldsCannotInjectLines) {
  auto client = NewHttpClient(HttpClientSettings{});
  ASSERT_TRUE(client.ok());
  // A line break in the value, a line break in the name, a colon in the name (which would end it
  // early), and an empty name.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "ok\r\nX-Injected: 1"}, {"X-B\r\nX", "v"}, {"X:C", "v"}, {"", "v"}}) {
    HttpRequest req;
    // Nothing has to listen on this port. A failed connection would give another message, so the
    // text checked below shows that the header was refused first.
    req.url = "http://127.0.0.1:9/";
    req.headers.Add(name, value);
    auto resp = client->Do(Context::Background(), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().message().find("invalid header field"), std::string::npos) << resp.error().message();
  }
  HttpRequest file;
  // A scheme that the transport might know how to fetch is refused by name as well.
  file.url = "file:///etc/passwd";
  auto resp = client->Do(Context::Background(), file);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("unsupported protocol scheme"), std::string::npos);
}

TEST(CertPoolTest, ParsesCertificatesAndSkipsEverythingElse) {
  std::string pki = testing::TestPkiDir();
  if (pki.empty()) GTEST_SKIP() << "QUORVEL_TEST_PKI is not set";
  std::string ca = testing::FakeServiceTest::ReadFile(pki + "/ca.pem");
  std::string other = testing::FakeServiceTest::ReadFile(pki + "/other-ca.pem");
  std::string key = testing::FakeServiceTest::ReadFile(pki + "/client.key");
  // Text lines and a private key stand between the two good certificates, and the last block has
  // the right markers around a body that does not decode. Two certificates must come out of this.
  std::string mixed = "# the test root\n" + ca + key + "# another\n" + other +
                      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto pool = CertPool::FromPEM(mixed);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_EQ(pool->size(), 2u);
  // The re-encoded bundle parses to the same two certificates.
  auto again = CertPool::FromPEM(pool->pem());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 2u);
  // The test owns the store and frees it below; the pool is only asked to add its certificates.
  X509_STORE* store = X509_STORE_new();
  // AddToStore returns an Error, which converts to true when set, so false means success.
  EXPECT_FALSE(pool->AddToStore(store));
  EXPECT_FALSE(pool->AddToStore(store));  // twice is fine
  X509_STORE_free(store);

  // Input without a certificate is an error instead of an empty pool, also when it is well-formed
  // PEM of another kind, such as a key.
  EXPECT_FALSE(CertPool::FromPEM("").ok());
  EXPECT_FALSE(CertPool::FromPEM(key).ok());
}

TEST(CertPoolTest, EmbeddedBundleBuildsAPool) {
  auto pool = CAPool();
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  EXPECT_GE(pool->size(), 1u);
  // Each call builds a new pool.
  auto second = CAPool();
  ASSERT_TRUE(second.ok());
  // This compares addresses, not contents: the certificates are equal, but the X509 objects must
  // not be shared between the two pools.
  EXPECT_NE(pool->certificates()[0].get(), second->certificates()[0].get());
}

TEST(CertPoolTest, PlaceholderBundleHasTheRootAndTheServerSubCA) {
  std::string text = testing::FakeServiceTest::ReadFile(testing::SourceDir() + "/data/monitor-api-ca.pem");
  ASSERT_FALSE(text.empty());
  auto pool = CertPool::FromPEM(text);
  ASSERT_TRUE(pool.ok());
  // An ASSERT, because the code below indexes entries 0 and 1.
  ASSERT_EQ(pool->size(), 2u);
  for (const auto& cert : pool->certificates()) {
    EXPECT_EQ(EVP_PKEY_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_RSA);
    // X509_check_ca has several non-zero results; 1 is the one for a proper v3 CA with the CA flag
    // in its basic constraints.
    EXPECT_EQ(X509_check_ca(cert.get()), 1);
  }
  // The second is issued by the first.
  EXPECT_EQ(X509_check_issued(pool->certificates()[0].get(), pool->certificates()[1].get()), X509_V_OK);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  // rfind with position 0 can match at the start alone, so this reads as "starts with".
  EXPECT_EQ(text.rfind("# ", 0), 0u);  // a comment line names each certificate
}

TEST(ServerNameTest, DevelServerWinsOverTheName) {
  // A value inherited from the shell would override the names tested next.
  unsetenv("DEVEL_API_SERVER");
  auto test = getServerName("mon1.test.mon.quorvel.example");
  ASSERT_TRUE(test.ok()) << test.error().message();
  EXPECT_EQ(*test, "https://api.test.mon.quorvel.example");
  auto devel = getServerName("mon1.devel.mon.quorvel.example");
  ASSERT_TRUE(devel.ok()) << devel.error().message();
  EXPECT_EQ(*devel, "https://api.devel.mon.quorvel.example");
  EXPECT_FALSE(getServerName("mon1.example.org").ok());

  // The variable is returned as it stands, trailing slash included, even for a name that fails
  // without it.
  setenv("DEVEL_API_SERVER", "https://127.0.0.1:1234/", 1);
  auto from_env = getServerName("mon1.example.org");
  // Set but empty counts as unset, so the name decides again and fails.
  setenv("DEVEL_API_SERVER", "", 1);
  auto empty = getServerName("mon1.example.org");
  // Removed before the assertions: a failing ASSERT leaves the test at once and would hand the
  // variable to later tests in this process.
  unsetenv("DEVEL_API_SERVER");
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(*from_env, "https://127.0.0.1:1234/");
  EXPECT_FALSE(empty.ok());
}

// Plain http:// would carry the key or the client certificate in the
// clear: refused unless the host is loopback; anything else is left to the
// code that uses the URL.
TEST(SecureEndpointTest, PlainHTTPOnlyToLoopbackHosts) {
  struct Case {
    const char* url;
    bool refused;
  };
  const Case cases[] = {
      {"https://api.test.quorvel.example/", false},
      {"http://api.test.quorvel.example/", true},
      {"HTTP://api.test.quorvel.example", true},
      {"http://198.51.100.7:8080", true},
      {"http://[2001:db8::7]:8080/", true},
      {"http://127.0.0.1:8080/", false},
      {"http://127.200.3.4", false},
      {"http://[::1]:8080", false},
      {"http://localhost:8080/", false},
      {"http://LocalHost", false},
      {"http://localhost.api.test.quorvel.example/", true},
      {"http://user@127.0.0.1.example/", true},
      {"http://128.0.0.1/", true},
      {"http://[::2]/", true},
      {"http://[::ffff:198.51.100.7]/", true},
      {"api.test.quorvel.example:8443 with blanks", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Error err = RequireTLSUnlessLoopback("API_HOST", c.url);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.message();
    // An accepted URL has no message to compare.
    if (!err) continue;
    EXPECT_EQ(err.message(), std::string("API_HOST \"") + c.url +
                                 "\": http:// would send the monitor's credentials in the clear; use https:// "
                                 "(http:// is accepted only for loopback hosts: 127.0.0.0/8, ::1, localhost)");
  }
}

TEST(ServerNameTest, APlainHTTPDevelServerIsRefusedUnlessLoopback) {
  setenv("DEVEL_API_SERVER", "http://api.test.quorvel.example:8080", 1);
  // The name is valid by itself, so the refusal below shows that a bad variable is reported and
  // not skipped in favour of the name.
  auto remote = getServerName("mon1.test.mon.quorvel.example");
  setenv("DEVEL_API_SERVER", "http://127.0.0.1:8080", 1);
  auto local = getServerName("mon1.test.mon.quorvel.example");
  unsetenv("DEVEL_API_SERVER");
  ASSERT_FALSE(remote.ok());
  // A prefix match: the variable's name comes first, so the reader knows which setting to change.
  EXPECT_EQ(remote.error().message().rfind("DEVEL_API_SERVER \"http://api.test.quorvel.example:8080\": ", 0), 0u)
      << remote.error().message();
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(*local, "http://127.0.0.1:8080");
}

// These settings are plain values; no connection is made. The numbers are pinned so that a changed
// limit or time-out is noticed.
TEST(SettingsTest, TheThreeClientsOfTheAgent) {
  HttpClientSettings reg = RegistrationSettings();
  EXPECT_FALSE(reg.roots.has_value());
  EXPECT_EQ(reg.client_certificates, nullptr);
  EXPECT_EQ(reg.http_versions, HttpVersions::kHttp2Offered);
  EXPECT_EQ(reg.max_idle_connections, 20u);
  EXPECT_EQ(reg.response_header_timeout, std::chrono::seconds(40));
  EXPECT_EQ(reg.request_timeout, std::chrono::seconds(60));
  // 64u << 10 is 65536 bytes, 64 KiB. In the same way the caps below are 1 MiB (1u << 20) and 4
  // MiB (4u << 20).
  EXPECT_EQ(reg.max_response_body, 64u << 10);

  HttpClientSettings cfg = ConfigFetchSettings();
  EXPECT_FALSE(cfg.roots.has_value());
  EXPECT_EQ(cfg.client_certificates, nullptr);
  EXPECT_EQ(cfg.http_versions, HttpVersions::kHttp11Only);
  EXPECT_EQ(cfg.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg.expect_continue_timeout, std::chrono::seconds(5));
  EXPECT_EQ(cfg.max_response_body, 1u << 20);

  auto pool = CAPool();
  ASSERT_TRUE(pool.ok());
  // A null provider is enough here because the settings are inspected and never used to connect.
  HttpClientSettings mon = MonitorAPISettings(*pool, nullptr);
  EXPECT_TRUE(mon.roots.has_value());
  EXPECT_TRUE(mon.log_server_certificates);
  EXPECT_EQ(mon.http_versions, HttpVersions::kHttp11Only);
  EXPECT_EQ(mon.max_idle_connections, 10u);
  EXPECT_EQ(mon.idle_connection_lifetime, std::chrono::seconds(120));
  EXPECT_EQ(mon.tls_handshake_timeout, std::chrono::seconds(10));
  EXPECT_EQ(mon.response_header_timeout, std::chrono::seconds(10));
  EXPECT_EQ(mon.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(mon.max_response_body, 4u << 20);

  EXPECT_TRUE(CreateIPVersionAwareClient().ok());
}

}  // namespace
}  // namespace quorvel::api
