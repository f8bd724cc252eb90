/*
 * Turns PEM text into a matched certificate and key with their validity dates, and works out from
 * such dates when a certificate is due for renewal. ParseKeyPair relies on OpenSSL's per-thread
 * error queue to tell the end of the input from a damaged block, so it clears that queue at set
 * points. DecideRenewal is plain arithmetic on the times passed in and reads no clock.
 */
#include "state/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "api/asn1_time.h"

namespace quorvel::state {

namespace {

using Clock = std::chrono::system_clock;

// Empties the queue, oldest error first, so code that still has to examine an error must peek at
// it before calling this or CryptoError.
std::string OpenSSLErrors() {
  std::string out;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!out.empty()) out += "; ";
    out += buffer;
  }
  return out;
}

Error CryptoError(const std::string& text) {
  std::string detail = OpenSSLErrors();
  return Error::New(detail.empty() ? text : text + " (" + detail + ")");
}

// Refuses to prompt for a pass phrase: an encrypted key cannot be used
// unattended.
int NoPassword(char*, int, int, void*) { return -1; }

Result<Clock::time_point> AsnTime(const ASN1_TIME* time) {
  std::optional<Clock::time_point> point = api::AsnTimeToTimePoint(time);
  if (!point) return Error::New("tls: certificate has an invalid validity time");
  return *point;
}

// The BIO reads the caller's bytes in place, so they must outlive it. The cast to int relies on
// the size check at the top of ParseKeyPair.
std::shared_ptr<BIO> MemoryBio(std::string_view bytes) {
  return std::shared_ptr<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
}

}  // namespace

Result<LoadedCertificate> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // An error left by earlier OpenSSL work on this thread would otherwise be taken for a parse
  // failure after the loop.
  ERR_clear_error();
  if (cert_pem.size() > static_cast<size_t>(INT32_MAX) || key_pem.size() > static_cast<size_t>(INT32_MAX)) {
    return Error::New("tls: PEM input too large");
  }
  LoadedCertificate out;
  std::vector<std::shared_ptr<X509>> certificates;
  {
    auto bio = MemoryBio(cert_pem);
    for (;;) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr);
      if (cert == nullptr) break;
      certificates.emplace_back(cert, X509_free);
    }
    // The loop ends at the end of the input (PEM "no start line") or at a
    // block that does not parse; only the former is the normal end.
    const unsigned long last = ERR_peek_last_error();
    // One damaged block rejects the whole input, even when good certificates came before it.
    if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      return CryptoError("tls: failed to parse certificate PEM data");
    }
    // Removes the normal end-of-input error, so it cannot appear in a message about the key.
    ERR_clear_error();
  }
  if (certificates.empty()) return Error::New("tls: failed to find any PEM data in certificate input");

  if (key_pem.find("-----BEGIN") == std::string_view::npos) {
    return Error::New("tls: failed to find any PEM data in key input");
  }
  auto key_bio = MemoryBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr);
  if (key == nullptr) {
    const unsigned long last = ERR_peek_last_error();
    if (last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
      ERR_clear_error();
      return Error::New("tls: failed to find any PEM data in key input");
    }
    return CryptoError("tls: failed to parse private key");
  }
  out.tls.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  // The first certificate must be the leaf: of three blocks, the first is matched against the key
  // and the other two form the chain.
  out.tls.leaf = certificates.front();
  out.tls.chain.assign(certificates.begin() + 1, certificates.end());
  // Also catches a new key beside an old certificate, which an interrupted save can leave behind.
  if (X509_check_private_key(out.tls.leaf.get(), out.tls.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  Result<Clock::time_point> not_before = AsnTime(X509_get0_notBefore(out.tls.leaf.get()));
  if (!not_before.ok()) return not_before.error();
  Result<Clock::time_point> not_after = AsnTime(X509_get0_notAfter(out.tls.leaf.get()));
  if (!not_after.ok()) return not_after.error();
  out.not_before = *not_before;
  out.not_after = *not_after;
  return out;
}

// For a 90-day certificate a third is 30 days, so renewal is due after day 60. On day 50 the
// result is valid with the next check in 10 days and one second; on day 70 it is not valid,
// although unexpired, and the next check is in two hours. With a three-hour lifetime the retry
// comes after one hour, the smaller value.
RenewalDecision DecideRenewal(Clock::time_point not_before, Clock::time_point not_after,
                              Clock::time_point now) {
  using std::chrono::nanoseconds;
  RenewalDecision out;
  out.lifetime = api::SaturatingDifference(not_after, not_before);
  const nanoseconds third(static_cast<int64_t>(static_cast<double>(out.lifetime.count()) * (1.0 / 3.0)));
  // The cast is needed because the system clock's tick may be coarser than a nanosecond.
  out.renew_after = not_after - std::chrono::duration_cast<Clock::duration>(third);
  if (now > out.renew_after) {
    out.valid = false;
    out.next_check = std::min<nanoseconds>(third, std::chrono::hours(2));
  } else {
    out.valid = true;
    out.next_check = api::SaturatingDifference(out.renew_after, now);
    // At exactly renew_after the certificate still counts as valid, so the extra second puts the
    // next check past that point. The guard keeps a saturated difference from overflowing.
    if (out.next_check < nanoseconds::max() - std::chrono::seconds(1)) out.next_check += std::chrono::seconds(1);
  }
  return out;
}

}  // namespace quorvel::state
