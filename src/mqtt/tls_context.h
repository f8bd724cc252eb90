// The TLS context of the broker connection: trust limited to the given root
// pool, the broker's host name (or address) checked against its
// certificate, and the client certificate taken from the credential source
// at every handshake, so a renewed certificate is presented at the next
// reconnection without a restart.
//
// The context keeps the credential source alive; it is immutable once built
// and may be shared by connections on any thread.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "api/auth_provider.h"
#include "api/cert_pool.h"
#include "core/error.h"

namespace quorvel::mqtt {

Result<std::shared_ptr<SSL_CTX>> NewTLSContext(const api::CertPool& roots, std::shared_ptr<api::AuthProvider> auth,
                                               const std::string& host);

}  // namespace quorvel::mqtt
