/*
 * Builds the client TLS context for the broker and supplies the two callbacks that OpenSSL runs
 * during a handshake. One TLSState per context links them: ClientCertificate gets it as its
 * argument, while VerifyBroker and TakeVerifyFailure find it through the context's app data.
 * VerifyBroker stores the reason for a refusal there, and the connection code collects it
 * afterwards with TakeVerifyFailure.
 */
#include "mqtt/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <utility>

namespace quorvel::mqtt {
namespace {

// What the context's callbacks need, owned by the context.
struct TLSState {
  std::shared_ptr<api::AuthProvider> auth;
  std::string host;
  std::mutex mu;
  std::string verify_failure;  // guarded by mu
};

// Reports the oldest entry of this thread's OpenSSL error queue and clears the rest, so that stale
// entries are not blamed on a later call. With an empty queue the text is just the operation, as
// in "TLS context failed".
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
  const auto* state = static_cast<const TLSState*>(arg);
  Result<api::TlsCertificate> cert = state->auth->GetClientCertificate();
  // Returning 1 lets the handshake go on without a certificate; returning 0 would abort it on our
  // side.
  if (!cert.ok() || !cert->leaf || !cert->key) return 1;
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return 0;
  for (const auto& c : cert->chain) {
    if (c) sk_X509_push(chain, c.get());
  }
  // The final 1 lets the call replace a certificate and key already set on this connection.
  const int ok = SSL_use_cert_and_key(ssl, cert->leaf.get(), cert->key.get(), chain, 1);
  sk_X509_free(chain);  // the certificates stay owned by `cert`; the call took its own references
  return ok == 1 ? 1 : 0;
}

// The verification keeps OpenSSL's verdict; a refusal is remembered with
// its reason for the connection's error text.
int VerifyBroker(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl ? static_cast<TLSState*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (state == nullptr) return ok;
  const int err = X509_STORE_CTX_get_error(store);
  std::string text;
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    text = "x509: no alternative certificate subject name matches target host name '" + state->host + "'";
  } else {
    text = std::string("x509: SSL certificate problem: ") + X509_verify_cert_error_string(err);
  }
  std::lock_guard l(state->mu);
  // A stored reason stays until TakeVerifyFailure removes it, so it has to be collected after a
  // failed handshake or it hides the reason of the next one.
  if (state->verify_failure.empty()) state->verify_failure = text;  // the first reason is the cause
  return ok;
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
  auto* holder = new TLSState{std::move(auth), host, {}, {}};
  // The context keeps only raw pointers to the state, so the deleter releases the context first
  // and the state after it. From here on, every early return frees both.
  std::shared_ptr<SSL_CTX> ctx(raw, [holder](SSL_CTX* c) {
    SSL_CTX_free(c);
    delete holder;
  });
  SSL_CTX_set_app_data(raw, holder);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  if (Error err = roots.AddToStore(SSL_CTX_get_cert_store(raw))) return err;
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, &VerifyBroker);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(raw);
  // Certificates list addresses and DNS names as different kinds of entries, so an address given
  // as a host name would not match its address entry.
  const int set = IsAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (set != 1) return OpenSSLError("TLS host name");
  SSL_CTX_set_cert_cb(raw, &ClientCertificate, holder);
  return ctx;
}

// Reading and clearing happen under one lock, so each stored reason is handed out once.
std::string TakeVerifyFailure(SSL_CTX* ctx) {
  auto* state = ctx ? static_cast<TLSState*>(SSL_CTX_get_app_data(ctx)) : nullptr;
  if (state == nullptr) return std::string();
  std::lock_guard l(state->mu);
  return std::exchange(state->verify_failure, std::string());
}

}  // namespace quorvel::mqtt
