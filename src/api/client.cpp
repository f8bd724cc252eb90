/*
 * Assembles the monitor API client in dependency order: Client resolves the base URL, has
 * httpClient load the roots and build the transport, then adds the interceptors and creates the
 * service client. The first step to fail ends the assembly, and its error is returned unchanged.
 * Nothing is cached here, so each call reads the environment again.
 */
#include "api/client.h"

#include <cstdlib>

#include "api/cert_pool.h"
#include "api/interceptors.h"
#include "api/pool_flusher.h"
#include "api/secure_endpoint.h"
#include "common/depenv.h"
#include "common/logger.h"

namespace quorvel::api {

Result<std::string> getServerName(const std::string& tls_name) {
  if (const char* devel = std::getenv("DEVEL_API_SERVER"); devel && *devel) {
    // A refused override is an error and does not fall back to the host derived from tls_name.
    if (Error err = RequireTLSUnlessLoopback("DEVEL_API_SERVER", devel)) return err;
    return std::string(devel);
  }
  auto env = depenv::GetDeploymentEnvironmentFromName(tls_name);
  if (!env.ok()) return env.error();
  return depenv::MonitorAPIHost(*env);
}

Result<HttpClient> httpClient(std::shared_ptr<AuthProvider> auth) {
  Result<CertPool> pool = CAPool();
  if (!pool.ok()) return pool.error();
  Result<std::shared_ptr<HttpTransport>> transport =
      NewCurlTransport(MonitorAPISettings(std::move(pool).value(), std::move(auth)));
  if (!transport.ok()) return transport.error();
  return HttpClient(NewPoolFlusherTransport(std::move(transport).value()));
}

Result<HttpClient> CreateIPVersionAwareClient() { return NewHttpClient(RegistrationSettings()); }

Result<APIClient> Client(const Context& ctx, const std::string& tls_name,
                         std::shared_ptr<AuthProvider> auth) {
  log::FromContext(ctx).DebugContext(ctx, "setting up api client", {{"name", tls_name}});
  Result<std::string> base = getServerName(tls_name);
  if (!base.ok()) return base.error();
  // Copied, not moved: the header interceptor below still needs auth, and both then share one
  // provider.
  Result<HttpClient> http = httpClient(auth);
  if (!http.ok()) return http.error();
  ClientOptions options;
  options.interceptors.push_back(NewTracingInterceptor());
  options.interceptors.push_back(NewHeaderInterceptor(std::move(auth)));
  return APIClient{ctx, NewMonitorServiceClient(std::move(http).value(), std::move(base).value(), options)};
}

}  // namespace quorvel::api
