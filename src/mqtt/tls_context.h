// The TLS context of the broker connection: trust limited to the given root
// pool, the broker's host name (or address) checked against its
// certificate, and the client certificate taken from the credential source
// at every handshake, so a renewed certificate is presented at the next
// reconnection without a restart.
//
// A failed verification of the broker's certificate is remembered in the
// context with its reason (TakeVerifyFailure), because the MQTT library
// reports only that a TLS error occurred.
//
// The context keeps the credential source alive; apart from the remembered
// failure (behind its own lock) it is immutable once built and may be
// shared by connections on any thread.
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

// The reason the last handshake on `ctx` refused the broker's certificate,
// in the HTTP client's words ("x509: ..."), and forgets it; empty when no
// verification failed since the last call or `ctx` was not made by
// NewTLSContext.
std::string TakeVerifyFailure(SSL_CTX* ctx);

}  // namespace quorvel::mqtt
