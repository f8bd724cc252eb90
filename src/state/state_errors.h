// The sentinel errors of the state object, recognised with Error::Is through
// any number of wrappers.
#pragma once

#include "core/error.h"

namespace quorvel::state {

// The HTTP API refused the API key: "api key unauthorized".
const Error& ErrUnauthorized();
// No certificate (or no parsed leaf) is loaded: "no certificate".
const Error& ErrNoCertificate();
// The service refused this certificate in a TLS handshake, so it is not
// installed again: "certificate refused by the service".
const Error& ErrCertificateRefused();

}  // namespace quorvel::state
