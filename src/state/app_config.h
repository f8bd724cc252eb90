// AppConfig is the agent's application state: who the monitor is (deployment
// environment, monitor name, TLS name, per-protocol status and address), how
// it authenticates (API key, client certificate) and the waits that hold the
// monitor back until it is registered, certified and live. It is persisted in
// a per-environment subdirectory of the state directory (state.json, cert.pem,
// key.pem) and kept current from the service's HTTP API.
//
// One object per process, created by NewAppConfig and shared by every task
// through std::shared_ptr<AppConfig>. Every operation is safe for concurrent
// use. The object is the credential source (api::AuthProvider) of every TLS
// client of the agent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/auth_provider.h"
#include "api/http_types.h"
#include "common/depenv.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "metrics/registry.h"
#include "state/certificate_validity.h"
#include "state/config_change_waiter.h"
#include "state/ip_config.h"
#include "state/state_errors.h"

namespace quorvel::state {

class AppConfig : public api::AuthProvider {
 public:
  ~AppConfig() override = default;

  // The API key; empty when none.
  virtual std::string APIKey() const = 0;
  virtual CertificateDatesResult CertificateDates() const = 0;
  // Valid until two thirds of the certificate's lifetime have passed;
  // next_check is when to look again.
  virtual CertificateValidity CheckCertificateValidity(const Context& ctx) const = 0;
  virtual depenv::DeploymentEnvironment Env() const = 0;
  virtual bool HaveCertificate() const = 0;
  virtual IPConfig IPv4() const = 0;
  virtual IPConfig IPv6() const = 0;
  // Fetches the monitor configuration; true when the monitor data changed.
  virtual Result<bool> LoadAPIAppConfig(const Context& ctx) = 0;
  // As LoadAPIAppConfig, asking the service to issue a certificate.
  virtual Result<bool> LoadAPIAppConfigWithCertificateRequest(const Context& ctx) = 0;
  // Runs the configuration manager (reload on state-file changes and on a
  // timer, liveness logs) until `ctx` ends, then stops and joins its threads
  // before returning success; meant to be run as a task of its own. First
  // registers the "ssl_earliest_cert_expiry" gauge in `registry`, which must
  // not be gathered after this object is destroyed; when `registry` already
  // holds that name (a second Manager on one registry) it returns the
  // registry's error at once and starts nothing.
  virtual Error Manager(const Context& ctx, metrics::Registry& registry) = 0;
  // Until `ctx` ends: after each refusal of the installed certificate by the
  // service (it then counts as missing), reloads with a certificate request
  // on the certificate wait's schedule until a new one is installed; then
  // returns success. Manager runs it; a run without the manager (a single
  // pass) runs it as a task of its own. One caller at a time.
  virtual Error ReplaceRefusedCertificates(const Context& ctx) = 0;
  virtual std::string ServerName() const = 0;
  // Replaces the key and saves the state file; waiters are notified when the
  // key changed.
  virtual Error SetAPIKey(const std::string& key) = 0;
  virtual std::string TLSName() const = 0;
  virtual ConfigChangeWaiter WaitForConfigChange(const Context& ctx) = 0;
  virtual Error WaitUntilCertificatesLoaded(const Context& ctx) = 0;
  virtual Error WaitUntilConfigured(const Context& ctx) = 0;
  virtual Error WaitUntilLive(const Context& ctx) = 0;
};

// Replaceable parts of an AppConfig, for tests. Defaults: the real clock, a
// seeded PRNG for backoff jitter, standard output and isatty(stdin) for the
// setup hint, the transport of the process-wide configuration HTTP client
// (api::ConfigFetchSettings).
struct AppConfigOptions {
  Clock* clock = nullptr;
  std::function<double()> random;
  std::function<void(const std::string&)> write_stdout;
  std::function<bool()> stdin_is_terminal;
  // Carries the configuration fetch (the GET of the monitor configuration).
  std::shared_ptr<api::HttpTransport> transport;
  // Creation reads the state file and the certificates but does not fetch
  // from the API; the caller's own first fetch (the API diagnostics' HTTP
  // test) then reports a failing API or a refused key instead of creation
  // failing or clearing the key. Later loads fetch as usual.
  bool defer_api_fetch = false;
};

// Creates the state object for `env` in `state_dir` and loads it from disk
// and (with an API key) from the API. `wait` is only logged.
Result<std::shared_ptr<AppConfig>> NewAppConfig(const Context& ctx,
                                                depenv::DeploymentEnvironment env,
                                                const std::string& state_dir, bool wait);
Result<std::shared_ptr<AppConfig>> NewAppConfig(const Context& ctx,
                                                depenv::DeploymentEnvironment env,
                                                const std::string& state_dir, bool wait,
                                                AppConfigOptions options);

}  // namespace quorvel::state
