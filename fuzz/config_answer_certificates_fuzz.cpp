// Fuzzes the certificate and key of the monitor configuration answer the
// way the state object reads them: decode the answer, then parse its
// tls.cert / tls.key pair. A pair that parses has a leaf, a key that
// matches it, and a renewal point inside its validity, whatever its dates
// (years 0 to 9999 included).
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/certificates.h"
#include "state/monitor_status_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::state;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvel::Result<MonitorStatusConfig> config = DecodeMonitorStatusConfig(input);
  if (!config.ok() || config->TLS.Cert.empty()) return 0;
  quorvel::Result<LoadedCertificate> pair = ParseKeyPair(config->TLS.Cert, config->TLS.Key);
  if (!pair.ok()) return 0;
  if (pair->tls.leaf == nullptr || pair->tls.key == nullptr) std::abort();
  if (X509_check_private_key(pair->tls.leaf.get(), pair->tls.key.get()) != 1) std::abort();
  for (const auto& cert : pair->tls.chain) {
    if (cert == nullptr) std::abort();
  }
  const RenewalDecision at_start = DecideRenewal(pair->not_before, pair->not_after, pair->not_before);
  if (pair->not_before <= pair->not_after) {
    if (at_start.lifetime.count() < 0) std::abort();
    if (at_start.renew_after < pair->not_before || at_start.renew_after > pair->not_after) std::abort();
    if (!at_start.valid || at_start.next_check.count() <= 0) std::abort();
  }
  const RenewalDecision at_end = DecideRenewal(pair->not_before, pair->not_after, pair->not_after);
  if (at_end.valid && at_end.renew_after < pair->not_after) std::abort();
  return 0;
}
