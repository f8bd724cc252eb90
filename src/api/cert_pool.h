// CertPool is a set of trusted root certificates held in memory, and CAPool()
// builds the pool of the monitor API's certificate authorities from the PEM
// bundle compiled into the program (chosen when the build is configured; the
// operating system's trust store is never consulted for the monitor API, and
// nothing at run time can add to it).
//
// A CertPool is an immutable value (the certificates are shared, reference
// counted OpenSSL objects); safe to copy and to use from any thread.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvel::api {

class CertPool {
 public:
  // The CERTIFICATE blocks of `pem`; other blocks and text between blocks
  // (comment lines) are skipped. Fails when no certificate could be parsed.
  static Result<CertPool> FromPEM(std::string_view pem);

  const std::vector<std::shared_ptr<X509>>& certificates() const { return certs_; }
  size_t size() const { return certs_.size(); }
  // The certificates re-encoded as PEM, for TLS layers that take a bundle.
  const std::string& pem() const { return pem_; }
  // Adds every certificate to `store` (for TLS contexts built by hand, such
  // as the MQTT connection's).
  Error AddToStore(X509_STORE* store) const;

 private:
  std::vector<std::shared_ptr<X509>> certs_;
  std::string pem_;
};

// The PEM bundle embedded at build time.
std::string_view EmbeddedCABundle();

// A fresh pool from the embedded bundle, or the error
// "credentials: failed to append certificates".
Result<CertPool> CAPool();

}  // namespace quorvel::api
