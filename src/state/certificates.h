// Client certificate material: parsing the PEM pair stored in cert.pem and
// key.pem (the chain in order, any standard PEM private-key form), its
// validity dates, and the renewal rule (due once two thirds of the lifetime
// have passed).
//
// Pure functions and immutable values; safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "api/auth_provider.h"
#include "core/error.h"

namespace quorvel::state {

// A parsed certificate pair as installed in the state object.
struct LoadedCertificate {
  api::TlsCertificate tls;
  std::chrono::system_clock::time_point not_before{};
  std::chrono::system_clock::time_point not_after{};
};

// All CERTIFICATE blocks of `cert_pem` in order (leaf first) and the private
// key of `key_pem` (PKCS#8, traditional RSA or EC; encrypted keys are
// refused), which must match the leaf's public key.
Result<LoadedCertificate> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem);

// The renewal rule for a certificate valid from `not_before` to `not_after`,
// judged at `now`: before the renewal point valid, next check just after it;
// after it not valid, next check after min(lifetime / 3, 2 hours).
struct RenewalDecision {
  bool valid = false;
  std::chrono::nanoseconds next_check{0};
  std::chrono::system_clock::time_point renew_after{};
  std::chrono::nanoseconds lifetime{0};
};
RenewalDecision DecideRenewal(std::chrono::system_clock::time_point not_before,
                              std::chrono::system_clock::time_point not_after,
                              std::chrono::system_clock::time_point now);

}  // namespace quorvel::state
