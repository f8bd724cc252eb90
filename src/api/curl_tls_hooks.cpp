#include "api/curl_tls_hooks.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/asn1_time.h"
#include "api/curl_request_state.h"
#include "common/logger.h"

namespace quorvel::api::internal {
namespace {

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// What a connection's TLS session is kept under: its origin and the
// fingerprint of the client certificate of its handshake. Attached to the
// SSL at the handshake's start; freed with it.
struct SessionKey {
  std::shared_ptr<TlsSessionCache> cache;
  std::string origin;
  std::string certificate;
};

void FreeSessionKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionKey*>(ptr); }

int SessionKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSessionKey);
  return index;
}

// The transport's TlsHookData on each SSL_CTX it set up.
int HookDataIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

SessionKey* KeyOf(const SSL* ssl) { return static_cast<SessionKey*>(SSL_get_ex_data(ssl, SessionKeyIndex())); }

// At the start of a connection's first handshake: offers the session kept
// for this origin when it was made with the certificate the provider
// returns now. The ClientHello is written after this returns.
void OfferSession(SSL* ssl) noexcept {
  if (KeyOf(ssl) != nullptr) return;  // once per connection
  auto* data = static_cast<TlsHookData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HookDataIndex()));
  RequestState* st = current_request;
  if (data == nullptr || !data->sessions || !data->provider || st == nullptr || st->origin.empty()) return;
  try {
    Result<TlsCertificate> cert = data->provider->GetClientCertificate();
    if (!cert.ok() || !cert->leaf) return;
    auto key = std::make_unique<SessionKey>(SessionKey{data->sessions, st->origin, CertificateFingerprint(cert->leaf.get())});
    if (key->certificate.empty() || SSL_set_ex_data(ssl, SessionKeyIndex(), key.get()) != 1) return;
    SessionKey* k = key.release();  // the SSL's now
    if (SSL_SESSION* session = k->cache->Take(k->origin, k->certificate)) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);
    }
  } catch (...) {
  }
}

// A session (a TLS 1.3 ticket, or a TLS 1.2 session at the handshake's
// end) is kept under the connection's key.
int NewSessionCallback(SSL* ssl, SSL_SESSION* session) noexcept {
  if (SessionKey* key = KeyOf(ssl); key != nullptr && key->cache) {
    try {
      key->cache->Put(key->origin, key->certificate, session);
    } catch (...) {
    }
  }
  return 0;  // the cache took a reference of its own
}

std::chrono::system_clock::time_point AsnTime(const ASN1_TIME* t) {
  return AsnTimeToTimePoint(t).value_or(std::chrono::system_clock::time_point{});
}

// Verification callback: OpenSSL's verdict stands; once the whole chain has
// verified (the final call, at depth 0) every certificate the server
// presented is logged.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) noexcept {
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  RequestState* st = current_request;
  if (!st || !st->ctx) return preverify_ok;
  try {
    log::Logger logger = log::FromContext(*st->ctx);
    if (!logger.Enabled(log::Level::kDebug)) return preverify_ok;
    STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
    std::vector<X509*> certs;
    if (presented) {
      for (int i = 0; i < sk_X509_num(presented); i++) certs.push_back(sk_X509_value(presented, i));
    } else if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      certs.push_back(leaf);
    }
    for (X509* cert : certs) {
      logger.DebugContext(*st->ctx, "server certificate verification",
                          {{"subject", NameText(X509_get_subject_name(cert))},
                           {"issuer", NameText(X509_get_issuer_name(cert))},
                           {"notBefore", AsnTime(X509_get0_notBefore(cert))},
                           {"notAfter", AsnTime(X509_get0_notAfter(cert))},
                           {"expired", X509_cmp_current_time(X509_get0_notAfter(cert)) < 0},
                           {"serverName", st->host}});
    }
  } catch (...) {
  }
  return preverify_ok;
}

// Client certificate callback: runs when the server asks for a certificate,
// at every handshake, and takes the provider's current certificate.
int CertCallback(SSL* ssl, void* arg) noexcept {
  auto* provider = static_cast<AuthProvider*>(arg);
  RequestState* st = current_request;
  try {
    Result<TlsCertificate> cert = provider->GetClientCertificate();
    if (!cert.ok() || !cert->leaf || !cert->key) {
      if (st) st->client_cert_error = cert.ok() ? Error::New("incomplete certificate") : cert.error();
      return 0;  // aborts the handshake
    }
    if (SSL_use_certificate(ssl, cert->leaf.get()) != 1 ||
        SSL_use_PrivateKey(ssl, cert->key.get()) != 1 || SSL_check_private_key(ssl) != 1) {
      ERR_clear_error();
      if (st) st->client_cert_error = Error::New("certificate and key do not match");
      return 0;
    }
    SSL_clear_chain_certs(ssl);
    for (const auto& c : cert->chain) {
      if (c) SSL_add1_chain_cert(ssl, c.get());
    }
    if (st) st->client_cert_presented = *cert;
    // A session of this handshake belongs to the certificate it presents.
    if (SessionKey* key = KeyOf(ssl)) key->certificate = CertificateFingerprint(cert->leaf.get());
    return 1;
  } catch (...) {
    if (st) st->client_cert_error = Error::New("client certificate callback failed");
    return 0;
  }
}

// Info callback: keeps the first fatal alert the server sends, which is how
// it says why it ends the connection (with TLS 1.3 a refused client
// certificate is only heard of this way, after the handshake looked done).
// It also offers a kept session when a handshake starts.
void InfoCallback(const SSL* ssl, int where, int value) noexcept {
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && SSL_in_before(ssl)) OfferSession(const_cast<SSL*>(ssl));
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  RequestState* st = current_request;
  if (st == nullptr || st->fatal_alert >= 0) return;
  if ((value >> 8) == SSL3_AL_FATAL) st->fatal_alert = value & 0xff;
}

}  // namespace

bool RefusesClientCertificate(int alert) {
  switch (alert) {
    case SSL3_AD_BAD_CERTIFICATE:
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
    case SSL3_AD_CERTIFICATE_REVOKED:
    case SSL3_AD_CERTIFICATE_EXPIRED:
    case SSL3_AD_CERTIFICATE_UNKNOWN:
    case TLS1_AD_UNKNOWN_CA:
    case TLS13_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

std::string AlertText(int alert) { return SSL_alert_desc_string_long(alert); }

std::shared_ptr<X509_STORE> SharedTrustStore(const std::vector<std::shared_ptr<X509>>& certificates) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return nullptr;
  for (const auto& cert : certificates) {
    if (cert && X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

CURLcode SslCtxCallback(CURL*, void* sslctx, void* user) noexcept {
  auto* data = static_cast<TlsHookData*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // Replaces the context's own (empty) store; each context holds a reference.
  if (data->roots) SSL_CTX_set1_cert_store(ctx, data->roots.get());
  if (data->system_store) SSL_CTX_set_default_verify_paths(ctx);
  if (data->provider) {
    SSL_CTX_set_cert_cb(ctx, CertCallback, data->provider.get());
    SSL_CTX_set_info_callback(ctx, InfoCallback);
    if (data->sessions) {
      SSL_CTX_set_ex_data(ctx, HookDataIndex(), data);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
      SSL_CTX_sess_set_new_cb(ctx, NewSessionCallback);
    }
  }
  if (data->log_certificates) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  return CURLE_OK;
}

}  // namespace quorvel::api::internal
