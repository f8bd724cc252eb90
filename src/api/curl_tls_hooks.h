// The TLS hooks of the libcurl transport, installed on the SSL_CTX of each
// new connection: the transport's own roots as one trust store parsed once
// and shared by every connection, trust in OpenSSL's default locations when
// the transport uses the system store, the client certificate asked from the
// AuthProvider at every handshake, TLS session resumption that never
// outlives the certificate a session was made with (TlsSessionCache), and
// a debug record of each server certificate once the chain has verified.
// Internal to the libcurl transport.
//
// The callbacks run inside curl_multi_perform on the requesting thread and
// find its request through current_request (curl_request_state.h). A
// TlsHookData belongs to its transport and outlives every transfer.
#pragma once

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "api/auth_provider.h"
#include "api/tls_session_cache.h"

namespace quorvel::api::internal {

struct TlsHookData {
  std::shared_ptr<AuthProvider> provider;
  bool log_certificates = false;
  // Trust OpenSSL's default locations, which honour SSL_CERT_FILE and
  // SSL_CERT_DIR; curl's own compiled-in bundle path would hide them.
  bool system_store = false;
  // The transport's roots, parsed once (libcurl 7.88 builds an SSL_CTX per
  // connection and would parse a CA blob into each); set on each new
  // connection's SSL_CTX in place of its empty store. Null: none.
  std::shared_ptr<X509_STORE> roots;
  // With a provider: the sessions new connections may resume; null: none.
  std::shared_ptr<TlsSessionCache> sessions;
};

// True for the fatal alerts with which a server refuses the certificate a
// client presented (bad, unsupported, revoked, expired, unknown, unknown
// CA, required).
bool RefusesClientCertificate(int alert);
// OpenSSL's name of an alert description ("unknown CA").
std::string AlertText(int alert);

// A trust store of `certificates` with the verification flags libcurl gives
// the stores it builds (trusted certificates first, partial chains
// accepted); null when OpenSSL fails.
std::shared_ptr<X509_STORE> SharedTrustStore(const std::vector<std::shared_ptr<X509>>& certificates);

// CURLOPT_SSL_CTX_FUNCTION; `user` is the transport's TlsHookData.
CURLcode SslCtxCallback(CURL* easy, void* sslctx, void* user) noexcept;

}  // namespace quorvel::api::internal
