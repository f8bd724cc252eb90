// TlsSessionCache keeps, per origin, the TLS sessions of the client's
// connections together with the fingerprint of the client certificate they
// were made with, so that a new connection resumes one (one round trip, no
// certificate signature and no chain verification) only while the
// certificate provider still returns that same certificate. A renewed
// certificate therefore always makes a full handshake that presents it.
//
// Each session is offered once, as OpenSSL's client uses a TLS 1.3 ticket
// once; a server sends a few tickets after a full handshake, and the newest
// few are kept. Bounded in origins; emptied when full. Safe for concurrent
// use.
#pragma once

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace quorvel::api::internal {

class TlsSessionCache {
 public:
  TlsSessionCache() = default;
  ~TlsSessionCache();
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // Keeps `session` (taking a reference of its own) for `origin`, made with
  // the certificate whose fingerprint is `certificate`. Sessions of another
  // certificate kept for the origin are dropped.
  void Put(const std::string& origin, const std::string& certificate, SSL_SESSION* session);
  // The newest session kept for `origin` that was made with `certificate`
  // and is still resumable, taken out of the cache (the caller owns the
  // reference); null when there is none. Sessions of another certificate
  // and expired ones are dropped.
  SSL_SESSION* Take(const std::string& origin, const std::string& certificate);
  size_t size() const;

 private:
  static constexpr size_t kMaxOrigins = 64;
  static constexpr size_t kMaxSessionsPerOrigin = 4;
  struct Entry {
    std::string certificate;
    std::deque<SSL_SESSION*> sessions;  // oldest first; one reference each
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // GUARDED_BY(mu_)
};

// SHA-256 of the certificate's DER form, as raw bytes; empty on failure.
std::string CertificateFingerprint(X509* cert);

}  // namespace quorvel::api::internal
