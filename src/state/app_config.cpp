// appConfig, the one implementation of AppConfig: a façade over the parts
// that do the work. The StateFileStore owns the state directory (state.json,
// the lock, migration), the CertificateStore the certificate pair and what
// the service made of it, config_fetch.h the request to the API and
// ReadinessWaits the waits; this file holds the state in memory, the full
// reload, the configuration fetch's steps and change notification.
//
// Locking: `mu_` (reader/writer) guards the API key and the monitor data with
// its digest. File work holds the store's FilesLock (this process's file
// mutex, then the cross-process state-directory lock) and takes `mu_` only
// after it. The certificate store and the change registry have mutexes of
// their own, never taken while `mu_` is held, so change notification always
// happens after `mu_` has been released.
#include "state/app_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <shared_mutex>

#include "api/http_client.h"
#include "api/secure_endpoint.h"
#include "common/logger.h"
#include "common/tracing.h"
#include "state/certificate_store.h"
#include "state/config_fetch.h"
#include "state/config_manager.h"
#include "state/managed_state.h"
#include "state/readiness_waits.h"
#include "state/replace_file.h"
#include "state/state_file_store.h"

namespace quorvel::state {

namespace {

// An unset variable and an empty one both give an empty string.
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

void WriteStdout(const std::string& text) {
  std::cout << text;
  std::cout.flush();
}

// The process-wide configuration fetch client, made on first use.
Result<api::HttpClient> DefaultConfigClient() {
  static const Result<api::HttpClient> client = api::NewHttpClient(api::ConfigFetchSettings());
  return client;
}

class appConfig final : public AppConfig, public ManagedState {
 public:
  appConfig(depenv::DeploymentEnvironment env, std::string dir, AppConfigOptions options)
      : env_(env),
        dir_(std::move(dir)),
        clock_(options.clock != nullptr ? options.clock : &RealClock()),
        files_(dir_, depenv::String(env_), *clock_),
        certs_(files_, *clock_),
        waits_(*this, *clock_,
               ReadinessWaitsOptions{
                   dir_, [this](const Context& ctx) { return Load(ctx); }, std::move(options.random),
                   options.write_stdout ? std::move(options.write_stdout) : WriteStdout,
                   options.stdin_is_terminal ? std::move(options.stdin_is_terminal) : StdinIsTerminal}),
        config_client_(options.transport ? Result<api::HttpClient>(api::HttpClient(std::move(options.transport)))
                                         : DefaultConfigClient()),
        defer_api_fetch_(options.defer_api_fetch),
        registry_(std::make_shared<ConfigChangeWaiter::Registry>()) {}

  // --- AppConfig and api::AuthProvider ----------------------------------------
  std::string APIKey() const override {
    std::shared_lock guard(mu_);
    return state_.APIKey;
  }
  std::string GetAPIKey() const override { return APIKey(); }
  std::string ServerName() const override {
    std::shared_lock guard(mu_);
    return state_.Data.Name;
  }
  std::string TLSName() const override {
    std::shared_lock guard(mu_);
    return state_.Data.TLSName;
  }
  IPConfig IPv4() const override {
    std::shared_lock guard(mu_);
    return state_.Data.IPv4;
  }
  IPConfig IPv6() const override {
    std::shared_lock guard(mu_);
    return state_.Data.IPv6;
  }
  depenv::DeploymentEnvironment Env() const override { return env_; }

  bool HaveCertificate() const override { return certs_.Have(); }
  CertificateDatesResult CertificateDates() const override { return certs_.Dates(); }
  CertificateValidity CheckCertificateValidity(const Context& ctx) const override { return certs_.Validity(ctx); }
  Result<api::TlsCertificate> GetClientCertificate() const override {
    static const Error missing =
        Error::WithCause("no client certificate available (pending approval or not issued)", ErrNoCertificate());
    return certs_.Get(missing);
  }
  Result<api::TlsCertificate> GetCertificate() const override {
    static const Error missing =
        Error::WithCause("no certificate available (pending approval or not issued)", ErrNoCertificate());
    return certs_.Get(missing);
  }
  void ReportClientCertificate(const api::TlsCertificate& presented, api::ClientCertificateOutcome outcome,
                               const Error& reason) override {
    certs_.Report(presented, outcome, reason);
  }

  Result<bool> LoadAPIAppConfig(const Context& ctx) override { return FetchAPIAppConfig(ctx, false); }
  Result<bool> LoadAPIAppConfigWithCertificateRequest(const Context& ctx) override {
    return FetchAPIAppConfig(ctx, true);
  }

  Error SetAPIKey(const std::string& key) override {
    std::string previous;
    {
      std::unique_lock guard(mu_);
      previous = state_.APIKey;
      state_.APIKey = key;
    }
    if (Error err = Save(Context::Background())) return err;
    if (previous != key) NotifyConfigChange();
    return Error();
  }

  ConfigChangeWaiter WaitForConfigChange(const Context& ctx) override { return registry_->Register(ctx, registry_); }
  Error WaitUntilCertificatesLoaded(const Context& ctx) override { return waits_.WaitUntilCertificatesLoaded(ctx); }
  Error WaitUntilConfigured(const Context& ctx) override { return waits_.WaitUntilConfigured(ctx); }
  Error WaitUntilLive(const Context& ctx) override { return waits_.WaitUntilLive(ctx); }

  Error Manager(const Context& ctx, metrics::Registry& registry) override {
    // Fails when `registry` already holds the gauge (a second manager on the
    // same registry); nothing is started then.
    if (Error err = registry.NewGaugeFunc("ssl_earliest_cert_expiry", "TLS expiration time",
                                          [this] { return certs_.ExpiryGaugeValue(); })) {
      return err;
    }
    std::unique_ptr<ConfigManager> manager = ConfigManager::Start(ctx, *this, ConfigManagerOptions{});
    Error err = ReplaceRefusedCertificates(ctx);
    manager.reset();  // stops its threads and joins them
    return err;
  }

  Error ReplaceRefusedCertificates(const Context& ctx) override {
    // A refused certificate counts as missing, so the certificate wait
    // fetches with a certificate request on its schedule until a new one
    // is installed.
    while (certs_.WaitForRefusal(ctx)) {
      if (Error err = waits_.WaitUntilCertificatesLoaded(ctx); err && !ctx.Done()) {
        log::FromContext(ctx).Warn("could not replace the refused certificate", {{"err", err}});
      }
    }
    return Error();
  }

  // --- ManagedState: Reload is a full Load ---------------------------------------
  Clock& clock() const override { return *clock_; }
  std::string StateFilePath() const override { return files_.Path("state.json"); }
  Error Reload(const Context& ctx) override { return Load(ctx); }

  // --- creation ------------------------------------------------------------------
  Error CleanUpTemporaries(const Context& ctx) { return files_.CleanUpTemporaries(ctx); }
  bool defer_api_fetch() const { return defer_api_fetch_; }
  // Clears the key in memory only (creation after an unauthorized load).
  void ClearAPIKeyInMemory() {
    std::unique_lock guard(mu_);
    state_.APIKey.clear();
  }

  // The state file, the certificate pair and (when `fetch` and there is a
  // key) the configuration fetch; saves when the file was missing or
  // something changed, and wakes the change waiters.
  Error Load(const Context& ctx, bool fetch = true);

 private:
  Error Save(const Context& ctx);
  // The configuration fetch behind LoadAPIAppConfig and
  // LoadAPIAppConfigWithCertificateRequest.
  Result<bool> FetchAPIAppConfig(const Context& ctx, bool request_certificate);
  // True when the digest of the monitor data changed.
  bool ReplaceMonitorData(const MonitorData& data);
  void NotifyConfigChange() { registry_->Notify(); }

  const depenv::DeploymentEnvironment env_;
  const std::string dir_;
  Clock* clock_;
  StateFileStore files_;
  CertificateStore certs_;
  ReadinessWaits waits_;
  // The configuration fetch's client; the error when the process-wide one
  // could not be made.
  Result<api::HttpClient> config_client_;
  const bool defer_api_fetch_;

  mutable std::shared_mutex mu_;
  StateFileContent state_;  // guarded by mu_

  std::shared_ptr<ConfigChangeWaiter::Registry> registry_;
};

Error appConfig::Load(const Context& ctx, bool fetch) {
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("loading config with environment",
               {{"MONITOR_STATE_DIR", Getenv("MONITOR_STATE_DIR")},
                {"STATE_DIRECTORY", Getenv("STATE_DIRECTORY")},
                {"RUNTIME_DIRECTORY", Getenv("RUNTIME_DIRECTORY")},
                {"state_dir", dir_},
                {"env", depenv::String(env_)}});
  StateFileContent previous;
  {
    std::shared_lock guard(mu_);
    previous = state_;
  }
  const bool had_certificate = certs_.Have();

  const std::string path = files_.Path("state.json");
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  logger.Debug("checking state file", {{"path", path}, {"exists", existed}});

  {
    Result<StateFileStore::FilesLock> lock = files_.Lock(ctx);
    if (!lock.ok()) return lock.error();
    std::unique_lock guard(mu_);
    if (Error err = files_.Read(ctx, *lock, &state_)) return err;
  }

  if (Error err = certs_.Load(ctx); err && !IsNotExist(err)) {
    logger.Info("load certificate", {{"err", err}});
  }

  bool data_read = false;
  std::string key;
  {
    std::shared_lock guard(mu_);
    key = state_.APIKey;
    data_read = state_.Data != previous.Data || state_.DataSha != previous.DataSha;
  }
  const bool key_changed = key != previous.APIKey;
  const bool cert_changed = certs_.Have() != had_certificate;
  const bool local_changed = key_changed || cert_changed;
  if (local_changed) {
    logger.Info("local config changed", {{"api_key_changed", key_changed}, {"cert_changed", cert_changed}});
    NotifyConfigChange();
  } else if (data_read) {
    // Monitor data another process fetched and saved (an activation, say):
    // the fetch below compares against it and finds nothing new, so this is
    // the only moment the waiters can hear of it.
    NotifyConfigChange();
  }

  bool fetched_change = false;
  if (fetch && !key.empty()) {
    Result<bool> changed = FetchAPIAppConfig(ctx, false);
    if (!changed.ok()) return changed.error();
    fetched_change = *changed;
  }

  if (!existed || local_changed || fetched_change) return Save(ctx);
  return Error();
}

Error appConfig::Save(const Context& ctx) {
  Result<StateFileStore::FilesLock> lock = files_.Lock(ctx);
  if (!lock.ok()) return lock.error();
  bool adopted = false;
  Error err;
  {
    std::unique_lock guard(mu_);
    err = files_.Write(*lock, &state_, &adopted);
  }
  if (adopted) NotifyConfigChange();
  return err;
}

bool appConfig::ReplaceMonitorData(const MonitorData& data) {
  std::unique_lock guard(mu_);
  state_.Data = data;
  const std::string digest = MonitorDataSha(state_.Data);
  if (digest == state_.DataSha) return false;
  state_.DataSha = digest;
  return true;
}

Result<bool> appConfig::FetchAPIAppConfig(const Context& parent, bool request_certificate) {
  auto [ctx, span] = trace::Start(parent, "LoadAPIAppConfig");
  trace::SpanEnder ender(span);
  const log::Logger logger = log::FromContext(ctx);

  // The request carries the API key.
  const std::string api_host = depenv::APIHost(env_);
  if (Error err = api::RequireTLSUnlessLoopback("API_HOST", api_host)) return err;
  std::string url = ConfigEndpoint(api_host);
  logger.Debug("loading config from api", {{"configURL", url}});
  if (WantCertificate(logger, request_certificate, certs_.Validity(ctx))) url += "?request_certificate=true";
  if (!config_client_.ok()) return config_client_.error();
  Result<ConfigAnswer> answer = RequestConfig(ctx, logger, *config_client_, url, APIKey());
  if (!answer.ok()) return answer.error();
  const MonitorStatusConfig& config = answer->config;

  // The rest of the answer counts even when its pair is ignored.
  std::shared_ptr<const LoadedCertificate> issued;
  if (!config.TLS.Cert.empty()) {
    Result<std::shared_ptr<const LoadedCertificate>> stored =
        certs_.StoreIssued(ctx, logger, config.TLS.Cert, config.TLS.Key, answer->trace_id);
    if (!stored.ok()) return stored.error();
    // A certificate asked for explicitly is wanted now (the API diagnostics
    // go on to use it), so it is also installed; otherwise it waits for the
    // next load like a renewal does.
    if (request_certificate) issued = *stored;
  }

  Result<ValidatedAddresses> addresses = ValidateMonitorAddresses(config);
  if (!addresses.ok()) return addresses.error();

  bool certificate_appeared = false;
  if (issued != nullptr) {
    const bool had_certificate = certs_.Have();
    if (Error err = certs_.Install(std::move(issued))) {
      logger.Warn("installing the issued certificate", {{"err", err}});
    } else {
      certificate_appeared = !had_certificate;
    }
  }

  MonitorData data;
  data.Name = config.Name;
  data.TLSName = config.TLSName;
  data.IPv4 = addresses->IPv4;
  data.IPv6 = addresses->IPv6;
  const bool changed = ReplaceMonitorData(data);
  if (changed) LogConfigChanged(ctx, logger, data);
  if (changed || certificate_appeared) NotifyConfigChange();
  return changed;
}

}  // namespace

Result<std::shared_ptr<AppConfig>> NewAppConfig(const Context& ctx, depenv::DeploymentEnvironment env,
                                                const std::string& state_dir, bool wait) {
  return NewAppConfig(ctx, env, state_dir, wait, AppConfigOptions{});
}

Result<std::shared_ptr<AppConfig>> NewAppConfig(const Context& ctx, depenv::DeploymentEnvironment env,
                                                const std::string& state_dir, bool wait,
                                                AppConfigOptions options) {
  if (env == depenv::DeploymentEnvironment::kUndefined) {
    return Error::New("deployment environment invalid or undefined");
  }
  // Every command with state sends the API key to this base (the
  // configuration fetch, the registration): refused before anything is.
  if (Error err = api::RequireTLSUnlessLoopback("API_HOST", depenv::APIHost(env))) return err;
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("creating new AppConfig", {{"env", depenv::String(env)},
                                          {"stateDir", state_dir},
                                          {"wait", wait},
                                          {"MONITOR_STATE_DIR", Getenv("MONITOR_STATE_DIR")},
                                          {"STATE_DIRECTORY", Getenv("STATE_DIRECTORY")},
                                          {"RUNTIME_DIRECTORY", Getenv("RUNTIME_DIRECTORY")}});
  auto config = std::make_shared<appConfig>(env, state_dir, std::move(options));
  Error err = config->CleanUpTemporaries(ctx);
  if (!err) err = config->Load(ctx, !config->defer_api_fetch());
  if (err) {
    if (err.Is(ErrUnauthorized())) {
      logger.Info("API key unauthorized, clearing it");
      config->ClearAPIKeyInMemory();
      return std::shared_ptr<AppConfig>(config);
    }
    logger.Info("load failed", {{"err", err}});
    return err;
  }
  return std::shared_ptr<AppConfig>(config);
}

}  // namespace quorvel::state
