// Shared pieces of the API tests: a fixture that runs one fake service per
// suite and gives a client whose requests are counted, and small encoders.
// Test-only.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "api/http_client.h"
#include "api/pool_flusher.h"
#include "support/fake_service.h"
#include "support/scripted_transport.h"
#include "support/testnet.h"
#include "test_auth.h"

namespace quorvel::testing {

inline std::string B64(std::string_view bytes) {
  // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // terminating NUL. For 4 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 in the example above.
  out.resize(static_cast<size_t>(n));
  return out;
}

class FakeServiceTest : public ::testing::Test {
 public:
  static std::string ReadFile(const std::string& path);

 protected:
  static void SetUpTestSuite() {
    if (TestPkiDir().empty()) {
      // Only the reason is stored here; SetUp then skips each test with it. A service that fails
      // to start is handled the same way, so it shows up as skipped tests, not failed ones.
      skip_reason_ = new std::string("QUORVEL_TEST_PKI is not set (tests/pki/make-pki.sh build/test-pki)");
      return;
    }
    FakeServiceOptions options;
    options.listen = "127.0.0.1,::1";
    auto started = FakeService::Start(options);
    if (!started.ok()) {
      skip_reason_ = new std::string("fake service: " + started.error().message());
      return;
    }
    // The static pointer takes over ownership here, and TearDownTestSuite deletes it. In a skipped
    // suite it stays null, which delete accepts.
    service_ = started->release();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    // Must come first: with a skip reason set, service_ is null. GTEST_SKIP returns from SetUp.
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    service_->Reset();
    // Reset renames the server certificate but keeps the TLS context; put
    // the valid one back explicitly.
    ASSERT_TRUE(service_->Control("POST", "/control/tls", {{"rpc", "server"}, {"api", "server"}}))
        << service_->last_error();
    auth_ = std::make_shared<TestAuth>();
    auth_->SetCertificate(Cert("client"));
    // The key is read after Reset, so the auth object starts with the one the service reports at
    // that point.
    auto monitor = service_->Control("GET", "/control/monitor");
    ASSERT_TRUE(monitor) << service_->last_error();
    auth_->SetKey((*monitor)["apiKey"].get<std::string>());
  }

  static api::TlsCertificate Cert(const std::string& name) {
    return LoadCertificate(TestPkiDir() + "/" + name + ".pem", TestPkiDir() + "/" + name + ".key");
  }

  // The monitor API's settings with the test root, and a flushing client
  // whose inner transport counts.
  api::HttpClientSettings Settings() {
    auto roots = api::CertPool::FromPEM(ReadFile(TestPkiDir() + "/ca.pem"));
    EXPECT_TRUE(roots.ok());
    return api::MonitorAPISettings(*roots, auth_);
  }
  api::HttpClient FlushingClient(api::HttpClientSettings settings) {
    auto curl = api::NewCurlTransport(std::move(settings));
    EXPECT_TRUE(curl.ok());
    counting_ = ScriptedTransport::Forwarding(*curl);
    return api::HttpClient(api::NewPoolFlusherTransport(counting_));
  }
  static FakeService* service_;
  static std::string* skip_reason_;
  std::shared_ptr<TestAuth> auth_;
  std::shared_ptr<ScriptedTransport> counting_;  // nothing scripted: counts and forwards
};

}  // namespace quorvel::testing

namespace quorvel::testing {
// Inline definitions let several test sources include this header and still share one variable.
inline FakeService* FakeServiceTest::service_ = nullptr;
inline std::string* FakeServiceTest::skip_reason_ = nullptr;
inline std::string FakeServiceTest::ReadFile(const std::string& path) {
  std::string out;
  // A file that can't be opened gives an empty string, the same as an empty file.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}
}  // namespace quorvel::testing
