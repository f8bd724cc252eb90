// Client builds the monitor API's RPC client for a monitor: the base URL for
// its TLS name (or DEVEL_API_SERVER), the mutual-TLS HTTP client that trusts
// only the built-in CAPool and presents the AuthProvider's certificate, the
// pool-flushing transport, and the MonitorServiceClient with the tracing and
// header interceptors. CreateIPVersionAwareClient builds the registration's
// HTTP client, whose requests dial IPv4 or IPv6 as their context says.
//
// The returned clients are safe for concurrent use and live as long as their
// holders keep them.
#pragma once

#include <memory>
#include <string>

#include "api/auth_provider.h"
#include "api/http_client.h"
#include "api/ip_version.h"
#include "api/monitor_service.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::api {

struct APIClient {
  Context ctx;  // the context given to Client, unchanged
  std::shared_ptr<MonitorServiceClient> client;
};

Result<APIClient> Client(const Context& ctx, const std::string& tls_name,
                         std::shared_ptr<AuthProvider> auth);

// The monitor API base URL: DEVEL_API_SERVER when set and not empty, else
// the monitor API host of the deployment environment of `tls_name`.
Result<std::string> getServerName(const std::string& tls_name);

// The monitor API's HTTP client (MonitorAPISettings over CAPool, wrapped in
// a PoolFlusherTransport).
Result<HttpClient> httpClient(std::shared_ptr<AuthProvider> auth);

// The registration's HTTP client (RegistrationSettings, plain transport).
Result<HttpClient> CreateIPVersionAwareClient();

}  // namespace quorvel::api
