// Helpers of the state tests: a temporary directory, a log capture, test
// certificates made with OpenSSL, the answers of the configuration fetch for
// the shared scripted HTTP transport. Each helper is owned by one test;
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

}  // namespace quorvel::state::testing
