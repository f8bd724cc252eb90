// What the state object reports about its client certificate: the validity
// dates with the time left, and whether it is still valid by the renewal
// rule (certificates.h) with the time of the next look.
//
// Plain values; safe to copy between threads.
#pragma once

#include <chrono>

#include "core/error.h"

namespace quorvel::state {

struct CertificateDatesResult {
  std::chrono::system_clock::time_point not_before{};
  std::chrono::system_clock::time_point not_after{};
  std::chrono::nanoseconds remaining{0};  // not_after - now; negative once expired
  Error err;                              // ErrNoCertificate() without a certificate
};

struct CertificateValidity {
  bool valid = false;
  std::chrono::nanoseconds next_check{0};
  Error err;
};

}  // namespace quorvel::state
