/*
 * Builds the client-side OpenSSL context and wires in the credential callback. NewTLSContext sets
 * the trust store, peer verification and expected host, then registers ClientCertificate with a
 * heap-held pointer to the provider. OpenSSL later calls back during a handshake, and the
 * certificate is fetched at that point.
 */
#include "mqtt/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace quorvel::mqtt {
namespace {

// Reports the oldest queued error and empties this thread's queue, so leftovers are not blamed on
// a later operation.
Error OpenSSLError(const std::string& op) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(op + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error::New(op + ": " + buf);
}

// The handshake's certificate callback: the credential source's current
// certificate, or none (the broker then refuses the handshake).
int ClientCertificate(SSL* ssl, void* arg) {
  const auto* auth = static_cast<const std::shared_ptr<api::AuthProvider>*>(arg);
  Result<api::TlsCertificate> cert = (*auth)->GetClientCertificate();
  // Returning 1 lets the handshake go on without a certificate, while 0 aborts it.
  if (!cert.ok() || !cert->leaf || !cert->key) return 1;
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return 0;
  for (const auto& c : cert->chain) {
    // The stack borrows these pointers and takes no references of its own.
    if (c) sk_X509_push(chain, c.get());
  }
  // The final 1 lets the call replace a certificate and key already set on this connection.
  const int ok = SSL_use_cert_and_key(ssl, cert->leaf.get(), cert->key.get(), chain, 1);
  sk_X509_free(chain);  // the certificates stay owned by `cert`; the call took its own references
  return ok == 1 ? 1 : 0;
}

bool IsAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> NewTLSContext(const api::CertPool& roots, std::shared_ptr<api::AuthProvider> auth,
                                               const std::string& host) {
  if (!auth) return Error::New("no auth provider configured");
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return OpenSSLError("TLS context");
  // The C callback can carry only a raw pointer, so the shared pointer is placed on the heap and
  // deleted together with the context.
  auto* holder = new std::shared_ptr<api::AuthProvider>(std::move(auth));
  std::shared_ptr<SSL_CTX> ctx(raw, [holder](SSL_CTX* c) {
    SSL_CTX_free(c);
    delete holder;
  });
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (Error err = roots.AddToStore(SSL_CTX_get_cert_store(raw))) return err;
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(raw);
  const int set = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return OpenSSLError("TLS host name");
  SSL_CTX_set_cert_cb(raw, &ClientCertificate, holder);
  return ctx;
}

}  // namespace quorvel::mqtt
