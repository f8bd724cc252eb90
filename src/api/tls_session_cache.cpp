/*
 * Keeps resumable TLS sessions per origin, each group tied to the certificate it was stored under.
 * Put adds a session and Take removes one for a new handshake; a different certificate in either
 * call discards the group. The cache owns one reference to every stored session, and mu_ guards
 * the map in Put, Take and size.
 */
#include "api/tls_session_cache.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

namespace quorvel::api::internal {

namespace {

void FreeAll(std::deque<SSL_SESSION*>& sessions) {
  for (SSL_SESSION* s : sessions) SSL_SESSION_free(s);
  sessions.clear();
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
  for (auto& [origin, e] : entries_) FreeAll(e.sessions);
}

void TlsSessionCache::Put(const std::string& origin, const std::string& certificate, SSL_SESSION* session) {
  // The extra reference belongs to the cache; the caller keeps its own.
  if (session == nullptr || certificate.empty() || SSL_SESSION_up_ref(session) != 1) return;
  std::lock_guard l(mu_);
  auto it = entries_.find(origin);
  if (it == entries_.end()) {
    // A new origin arriving at a full map empties the whole cache, which bounds it without
    // tracking age per origin.
    if (entries_.size() >= kMaxOrigins) {
      for (auto& [o, e] : entries_) FreeAll(e.sessions);
      entries_.clear();
    }
    it = entries_.emplace(origin, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.certificate != certificate) {
    FreeAll(e.sessions);
    e.certificate = certificate;
  }
  e.sessions.push_back(session);
  // New sessions join at the back, so the oldest is dropped first.
  while (e.sessions.size() > kMaxSessionsPerOrigin) {
    SSL_SESSION_free(e.sessions.front());
    e.sessions.pop_front();
  }
}

// The cache's reference passes to the caller, who must free it. A session leaves the cache when
// taken, so no two handshakes get the same stored entry.
SSL_SESSION* TlsSessionCache::Take(const std::string& origin, const std::string& certificate) {
  const time_t now = std::time(nullptr);
  std::lock_guard l(mu_);
  auto it = entries_.find(origin);
  if (it == entries_.end()) return nullptr;
  Entry& e = it->second;
  SSL_SESSION* found = nullptr;
  if (e.certificate == certificate) {
    while (!e.sessions.empty() && found == nullptr) {
      SSL_SESSION* s = e.sessions.back();
      e.sessions.pop_back();
      // A session created at 1000 with a timeout of 300 is usable through 1299 and freed at 1300.
      if (SSL_SESSION_is_resumable(s) && SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) > now) {
        found = s;
      } else {
        SSL_SESSION_free(s);
      }
    }
  }
  if (found == nullptr || e.sessions.empty()) {
    FreeAll(e.sessions);  // a certificate no longer current, or nothing left
    entries_.erase(it);
  }
  return found;
}

size_t TlsSessionCache::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

std::string CertificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The result is the raw 32-byte SHA-256 digest, not hex text. On failure it is empty, a value
  // Put refuses as a certificate.
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace quorvel::api::internal
