// The two unary interceptors of the monitor API client, applied in this
// order: tracing (outermost: one client span per call, and the W3C trace
// context and baggage in the request headers) and the header interceptor
// (User-Agent "quorvel-agent/<version>" and, when a key is stored, the bearer
// API key, read at every call so a new or cleared key applies at once).
//
// Both are stateless apart from the AuthProvider they read; safe for
// concurrent use.
#pragma once

#include <memory>

#include "api/auth_provider.h"
#include "api/connect.h"

namespace quorvel::api {

UnaryInterceptor NewTracingInterceptor();
UnaryInterceptor NewHeaderInterceptor(std::shared_ptr<AuthProvider> auth);

// "quorvel-agent/" + the program version.
std::string UserAgent();

}  // namespace quorvel::api
