// appConfig, the one implementation of AppConfig (and of ManagedState, the
// side the configuration manager sees). Internal to the state library and
// its tests: everything outside uses the AppConfig interface.
//
// Locking: `mu_` (reader/writer) guards the API key, the monitor data, its
// digest and the certificate; the disk load and Save hold it exclusively for
// their whole run, file input and output included. The registry has its own
// mutex; the two are never held together, so change notification always
// happens after `mu_` has been released. `files_mu_` serialises this
// process's reads and writes of the state directory's files (the
// certificate pair, state.json, the migration) and the state-directory lock
// (StateDirLock) does the same across processes; the order is `files_mu_`,
// then the state-directory lock, then `mu_`.
//
// Saving never puts back what another process wrote meanwhile: `disk_` is
// what state.json held when this process last read or wrote it, and a save
// re-reads the file under the state-directory lock and writes this
// process's value only for what it changed since (the API key; the monitor
// data with its digest), the file's value for the rest.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "common/logger.h"
#include "core/clock.h"
#include "state/app_config.h"
#include "state/certificates.h"
#include "state/managed_state.h"
#include "state/monitor_status_config.h"
#include "state/state_dir_lock.h"
#include "state/state_file.h"

namespace quorvel::state {

// Text form and API base of an environment, in one place.
std::string EnvName(depenv::DeploymentEnvironment env);
bool EnvDefined(depenv::DeploymentEnvironment env);
std::string EnvAPIHost(depenv::DeploymentEnvironment env);

class appConfig final : public AppConfig, public ManagedState {
 public:
  appConfig(depenv::DeploymentEnvironment env, std::string dir, AppConfigOptions options);
  ~appConfig() override;

  std::string APIKey() const override;
  CertificateDatesResult CertificateDates() const override;
  CertificateValidity CheckCertificateValidity(const Context& ctx) const override;
  depenv::DeploymentEnvironment Env() const override { return env_; }
  std::string GetAPIKey() const override { return APIKey(); }
  Result<api::TlsCertificate> GetCertificate() const override;
  Result<api::TlsCertificate> GetClientCertificate() const override;
  bool HaveCertificate() const override;
  // Judges the installed certificate by what the service made of it. One
  // the service refused (an alert), or one never answered whose
  // connections the service ended unanswered kUnansweredToRefuse times in a
  // row, counts as missing from then on (so every fetch asks for a new
  // one), is not loaded from disk again, and Manager runs the certificate
  // wait. Once the service has answered a request made with it, only an
  // alert refuses it.
  void ReportClientCertificate(const api::TlsCertificate& presented, api::ClientCertificateOutcome outcome,
                               const Error& reason) override;
  static constexpr int kUnansweredToRefuse = 2;
  IPConfig IPv4() const override;
  IPConfig IPv6() const override;
  Result<bool> LoadAPIAppConfig(const Context& ctx) override;
  Result<bool> LoadAPIAppConfigWithCertificateRequest(const Context& ctx) override;
  Error Manager(const Context& ctx, metrics::Registry& registry) override;
  std::string ServerName() const override;
  Error SetAPIKey(const std::string& key) override;
  std::string TLSName() const override;
  ConfigChangeWaiter WaitForConfigChange(const Context& ctx) override;
  Error WaitUntilCertificatesLoaded(const Context& ctx) override;
  Error WaitUntilConfigured(const Context& ctx) override;
  Error WaitUntilLive(const Context& ctx) override;

  // ManagedState: Reload is a full Load.
  Clock& clock() const override { return *clock_; }
  std::string StateFilePath() const override { return StateFilePrefix("state.json"); }
  Error Reload(const Context& ctx) override { return Load(ctx); }

  // Internal to the subsystem. `fetch` false skips the API fetch.
  Error Load(const Context& ctx, bool fetch = true);
  Error SaveCertificates(const Context& ctx, std::string_view cert, std::string_view key);
  Error LoadCertificates(const Context& ctx);
  Error SetCertificate(const Context& ctx, std::shared_ptr<const LoadedCertificate> cert);
  std::string StateFilePrefix(const std::string& name) const;
  // The environment subdirectory, created (mode 0700, with its parents) when
  // missing; a creation failure is logged once per distinct cause and
  // returned.
  Result<std::string> StateDirectory() const;
  // Takes the state-directory lock into `*out`, waiting for another holder
  // at most kStateDirLockWait on the object's clock. Fails when the
  // directory is missing and cannot be created, when the wait passes its
  // limit and when `ctx` ends; an unopenable lock file leaves `*out`
  // unheld (logged at debug).
  Error LockStateDirectory(const Context& ctx, StateDirLock* out) const;
  // Settles a certificate change that a killed process left half done
  // (see SaveCertificates). REQUIRES: files_mu_ held; does nothing unless
  // `dir_lock` is held.
  void ResolvePendingPairLocked(const Context& ctx, const StateDirLock& dir_lock);
  // Removes temporary files of the state files that a killed process left
  // behind; done once at creation, under the state-directory lock. Fails
  // when the lock cannot be had (LockStateDirectory).
  Error CleanUpTemporaries(const Context& ctx);
  Error WaitUntilAPIKey(const Context& ctx);
  // Until `ctx` ends: after each refusal of the installed certificate, the
  // certificate wait (which fetches with a certificate request until a new
  // certificate is in place). Run by Manager.
  void ReplaceRefusedCertificates(const Context& ctx);
  void NotifyConfigChange() { registry_->Notify(); }
  // Value of the "ssl_earliest_cert_expiry" gauge: the leaf's NotAfter in
  // Unix seconds, 0 (and an error log) without a certificate.
  double CertificateExpiryGaugeValue() const;
  bool defer_api_fetch() const { return defer_api_fetch_; }
  const std::string& dir_for_testing() const { return dir_; }
  size_t WaiterCountForTesting() const { return registry_->SizeForTesting(); }
  // The digest as held in memory.
  std::string DataShaForTesting() const;

  // Clears the key in memory only (creation after an unauthorized load).
  void ClearAPIKeyInMemory();

 private:
  // The configuration fetch behind LoadAPIAppConfig and
  // LoadAPIAppConfigWithCertificateRequest, and its steps.
  Result<bool> FetchAPIAppConfig(const Context& ctx, bool request_certificate);
  // The endpoint, asking for a certificate when requested or when none is
  // valid.
  std::string ConfigURL(const Context& ctx, const log::Logger& logger, bool request_certificate) const;
  // The GET and its answer; `*trace_id` gets the answer's Traceid.
  Result<MonitorStatusConfig> RequestConfig(const Context& ctx, const log::Logger& logger, const std::string& url,
                                            std::string* trace_id);
  // Saves a valid pair of the answer; returns it when it is to be installed
  // now (it was asked for), else null.
  Result<std::shared_ptr<const LoadedCertificate>> StoreIssuedCertificate(const Context& ctx,
                                                                          const log::Logger& logger,
                                                                          const MonitorStatusConfig& config,
                                                                          const std::string& trace_id,
                                                                          bool request_certificate);
  // Marks the installed certificate as refused and wakes the task that
  // replaces it. REQUIRES: `mu_` held exclusively (released on return).
  void RefuseInstalledCertificate(std::unique_lock<std::shared_mutex> guard, const Error& reason);
  // True when `issued` is the first certificate of the object.
  bool InstallIssuedCertificate(const Context& ctx, const log::Logger& logger,
                                std::shared_ptr<const LoadedCertificate> issued);
  // True when the digest of the monitor data changed.
  bool ReplaceMonitorData(const MonitorData& data);
  Error LoadFromDiskLocked(const Context& ctx);
  // REQUIRES: files_mu_, the state-directory lock and `mu_` held.
  // `*adopted` tells whether newer values from the file replaced ones in
  // memory (waiters are to be notified once `mu_` is released).
  Error SaveLocked(bool* adopted);
  Error Save(const Context& ctx);
  Error TryMigrateFromRuntimeDirLocked(const Context& ctx, const std::string& new_path);
  void MigrateCertificates(const Context& ctx, const std::string& runtime_dir);
  Error DecodeIntoLocked(std::string_view bytes);
  log::Logger ProcessLogger() const;
  bool HaveCertificateLocked() const;

  const depenv::DeploymentEnvironment env_;
  const std::string dir_;
  Clock* clock_;
  std::function<double()> random_;
  std::function<void(const std::string&)> write_stdout_;
  std::function<bool()> stdin_is_terminal_;
  // The configuration fetch's client; the error when the process-wide one
  // could not be made.
  Result<api::HttpClient> config_client_;
  const bool defer_api_fetch_;

  std::mutex files_mu_;
  mutable std::shared_mutex mu_;
  StateFileContent state_;  // API.APIKey, Data, DataSha
  StateFileContent disk_;   // state.json as this process last read or wrote it
  std::shared_ptr<const LoadedCertificate> tls_cert_;
  // The certificate the service refused last (guarded by `mu_`); while it
  // is the installed one, there is no usable certificate.
  std::shared_ptr<const LoadedCertificate> refused_;
  // The installed certificate once the service answered a request made
  // with it, and the connections ended unanswered since it was installed
  // (both guarded by `mu_`).
  std::shared_ptr<const LoadedCertificate> answered_;
  int ended_unanswered_ = 0;

  // A refusal not yet acted on, and the wake-up of the task that acts on it.
  std::mutex refusal_mu_;
  bool refusal_pending_ = false;
  CancelFunc refusal_wake_;

  std::shared_ptr<ConfigChangeWaiter::Registry> registry_;

  mutable std::mutex dir_error_mu_;
  mutable std::string dir_error_logged_;  // the creation failure last logged
};

}  // namespace quorvel::state
