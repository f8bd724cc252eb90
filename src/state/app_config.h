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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/auth_provider.h"
#include "common/depenv.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "metrics/registry.h"

namespace quorvel::state {

// The monitor's per-protocol status as the service reports it. "active" and
// "testing" mean live; any other text (empty included) means not live.
using MonitorsStatus = std::string;

// A database value as handed to ScanMonitorsStatus.
using ScanValue = std::variant<std::monostate, std::string, std::vector<uint8_t>, int64_t,
                               double, bool>;
// Text and byte strings become the status; anything else fails with
// "unsupported scan type for MonitorsStatus: <type>".
Result<MonitorsStatus> ScanMonitorsStatus(const ScanValue& value);

struct IPConfig {
  MonitorsStatus Status;
  // Absent when the service gave no address. Present but invalid when a state
  // file held "" (never live).
  std::optional<IPAddress> IP;

  // A valid address and the status exactly "active" or "testing".
  bool IsLive() const;
  friend bool operator==(const IPConfig&, const IPConfig&) = default;
};

// The error returned (and recognised with Error::Is through any wrapping)
// when the HTTP API refuses the API key: "api key unauthorized".
const Error& ErrUnauthorized();
// The error for "no certificate (or no parsed leaf) is loaded": "no certificate".
const Error& ErrNoCertificate();

struct CertificateDatesResult {
  std::chrono::system_clock::time_point not_before{};
  std::chrono::system_clock::time_point not_after{};
  std::chrono::nanoseconds remaining{0};  // not_after - now; negative once expired
  Error err;                              // ErrNoCertificate() without a certificate
};

struct CertificateValidity {
  bool valid = false;
  std::chrono::nanoseconds next_check{0};
  Error err;
};

class AppConfig;

// A one-shot change waiter (see AppConfig::WaitForConfigChange). Its context
// ends at the first change notification after registration, at Cancel(), or
// when the caller's context ends. Copyable handle; safe from any thread.
class ConfigChangeWaiter {
 public:
  class Registry;  // the waiter registry of one AppConfig (internal)

  ConfigChangeWaiter() = default;
  ConfigChangeWaiter(Context ctx, uint64_t id, std::shared_ptr<Registry> registry)
      : ctx_(std::move(ctx)), id_(id), registry_(std::move(registry)) {}

  // Ends when the waiter fires: sleep on it (Clock::Sleep(waiter.context(), d))
  // to wake at once on a change.
  const Context& context() const { return ctx_; }
  // True once the waiter has fired.
  bool Done() const { return ctx_.Done(); }
  // Unregisters the waiter and fires it; harmless when repeated or after a
  // notification.
  void Cancel() const;
  uint64_t id() const { return id_; }

 private:
  Context ctx_;
  uint64_t id_ = 0;
  std::shared_ptr<Registry> registry_;
};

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

class ConfigFetcher;

// Replaceable parts of an AppConfig, for tests. Defaults: the real clock, a
// seeded PRNG for backoff jitter, standard output and isatty(stdin) for the
// setup hint, the process-wide configuration HTTP client.
struct AppConfigOptions {
  Clock* clock = nullptr;
  std::function<double()> random;
  std::function<void(const std::string&)> write_stdout;
  std::function<bool()> stdin_is_terminal;
  std::shared_ptr<ConfigFetcher> fetcher;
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
