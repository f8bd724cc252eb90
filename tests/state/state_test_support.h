// Helpers of the state tests: a temporary directory, a log capture, test
// certificates made with OpenSSL, the answers of the configuration fetch for
// the shared scripted HTTP transport, and the Node fake service (its HTTP API
// and control plane) as a subprocess. Each helper is owned by one test;
// LogCapture and ScriptedTransport are safe for concurrent use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "common/logger.h"
#include "core/context.h"
#include "support/capture_handler.h"
#include "support/fake_service.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"

namespace quorvel::state::testing {

using ::quorvel::testing::ScriptedAnswer;
using ::quorvel::testing::ScriptedTransport;
using ::quorvel::testing::TempDir;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits

// Debug-level logfmt lines written through a context's logger.
using LogCapture = ::quorvel::testing::ContextLogCapture;

// A PEM certificate and key pair valid from `not_before` to `not_after`
// (self-signed, CN mon1.test.mon.quorvel.example).
struct PemPair {
  std::string cert;
  std::string key;              // PKCS#8
  std::string key_traditional;  // "BEGIN EC PRIVATE KEY"
};
PemPair MakeCertificate(std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after, bool rsa = false);
// The same with dates in ASN.1 text form ("99991231235959Z"), for dates the
// time point cannot hold.
PemPair MakeCertificateWithDates(const std::string& not_before, const std::string& not_after);

// Answers of the configuration fetch for the shared scripted transport: one
// with `status`, `body` and the header Traceid "trace-<status>", and a 200
// answer with the given monitor data.
ScriptedAnswer StatusAnswer(int status, std::string body = "");
ScriptedAnswer ConfigAnswer(const std::string& name, const std::string& v4_status, const std::string& v4_ip,
                            const std::string& v6_status = "", const std::string& v6_ip = "");

// The Node fake service (fakeservice/server.js) on loopback, through the
// shared launcher, with the control plane in the text form these tests
// search; skips the test when the PKI is not set. API_HOST and
// SSL_CERT_FILE point at it while it lives.
class FakeService {
 public:
  // Starts it; on failure records a test failure and returns null.
  static std::unique_ptr<FakeService> Start(const std::string& api_key);
  ~FakeService();

  std::string api_base() const { return service_->ApiURL(); }
  // POST (or GET when body is empty and post is false) to the control plane;
  // the JSON answer.
  std::string Control(const std::string& path, const std::string& body = "", bool post = true);
  // The recorded calls of `method` (e.g. "config"), as JSON text.
  std::string Calls(const std::string& method);

 private:
  explicit FakeService(std::unique_ptr<quorvel::testing::FakeService> service) : service_(std::move(service)) {}
  std::unique_ptr<quorvel::testing::FakeService> service_;
};

}  // namespace quorvel::state::testing

#define QUORVEL_FAKE_SERVICE_OR_SKIP(var, key)                                                      \
  if (::quorvel::state::testing::TestPkiPath().empty()) GTEST_SKIP() << "QUORVEL_TEST_PKI not set"; \
  auto var = ::quorvel::state::testing::FakeService::Start(key);                                    \
  ASSERT_NE(var, nullptr)

namespace quorvel::state::testing {
std::string TestPkiPath();
}
