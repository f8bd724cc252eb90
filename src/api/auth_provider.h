// AuthProvider is the credential source of every TLS client of the agent (the
// monitor API, the MQTT broker, the telemetry exporter): the API key and the
// client certificate, read at each use so a renewed certificate or a new key
// takes effect on the next request or handshake without a restart. The
// application state object implements it.
//
// Implementations must be safe for concurrent use.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quorvel::api {

// A certificate with its private key, ready for a TLS handshake.
struct TlsCertificate {
  std::shared_ptr<X509> leaf;
  std::vector<std::shared_ptr<X509>> chain;  // intermediates, leaf excluded
  std::shared_ptr<EVP_PKEY> key;
};

// What became of a request whose handshake presented a client certificate.
enum class ClientCertificateOutcome { kAnswered,
                                      kRefused,
                                      kEndedUnanswered };

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The stored API key; empty when there is none.
  virtual std::string GetAPIKey() const = 0;
  // For server-side certificate selection; the agent's clients do not use it.
  virtual Result<TlsCertificate> GetCertificate() const = 0;
  // The client certificate for a TLS handshake, or an error (the "no
  // certificate" error when none is loaded).
  virtual Result<TlsCertificate> GetClientCertificate() const = 0;
  // Told by a TLS client after each request whose own handshake presented
  // the certificate `presented`: whether the server answered, refused the
  // certificate with an alert (bad, unknown issuer, revoked, expired at the
  // server, ...), or ended the connection before any answer without saying
  // why (`reason` then holds the request's error). Called on the thread of
  // the request, so it must not wait. Providers that cannot replace their
  // certificate ignore it.
  virtual void ReportClientCertificate(const TlsCertificate& presented, ClientCertificateOutcome outcome,
                                       const Error& reason) {
    (void)presented;
    (void)outcome;
    (void)reason;
  }
};

}  // namespace quorvel::api
