// appConfig, the one implementation of AppConfig, and the change-waiter
// registry. Internal to the state library and its tests: everything outside
// uses the AppConfig interface.
//
// Locking: `lock` (reader/writer) guards the API key, the monitor data, its
// digest and the certificate; loadFromDisk and save hold it exclusively for
// their whole run, file input and output included. The registry has its own
// mutex; the two are never held together, so change notification always
// happens after `lock` has been released. `files_mu_` serialises this
// process's reads and writes of the state directory's files (the
// certificate pair, state.json, the migration) and the state-directory lock
// (StateDirLock) does the same across processes; the order is `files_mu_`,
// then the state-directory lock, then `lock`.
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

#include "common/logger.h"
#include "core/clock.h"
#include "state/app_config.h"
#include "state/certificates.h"
#include "state/config_fetcher.h"
#include "state/state_dir_lock.h"
#include "state/state_file.h"

namespace quorvel::state {

class ConfigChangeWaiter::Registry {
 public:
  ConfigChangeWaiter Register(const Context& ctx, const std::shared_ptr<Registry>& self);
  void Remove(uint64_t id);
  // Fires every registered waiter and forgets them all (waiters are one-shot).
  void Notify();
  size_t SizeForTesting() const;

 private:
  mutable std::shared_mutex configChangeMu;
  std::unique_ptr<std::map<uint64_t, CancelFunc>> configChangeWaiters;
  uint64_t configChangeNextID = 0;
};

// Text form and API base of an environment, in one place.
std::string EnvName(depenv::DeploymentEnvironment env);
bool EnvDefined(depenv::DeploymentEnvironment env);
std::string EnvAPIHost(depenv::DeploymentEnvironment env);

class appConfig final : public AppConfig {
 public:
  appConfig(depenv::DeploymentEnvironment env, std::string dir, AppConfigOptions options);
  ~appConfig() override;

  std::string APIKey() const override;
  CertificateDatesResult CertificateDates() const override;
  CertificateValidity CheckCertificateValidity(const Context& ctx) const override;
  depenv::DeploymentEnvironment Env() const override { return e; }
  std::string GetAPIKey() const override { return APIKey(); }
  Result<api::TlsCertificate> GetCertificate() const override;
  Result<api::TlsCertificate> GetClientCertificate() const override;
  bool HaveCertificate() const override;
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

  // Internal to the subsystem. `fetch` false skips the API fetch.
  Error load(const Context& ctx, bool fetch = true);
  Error SaveCertificates(const Context& ctx, std::string_view cert, std::string_view key);
  Error LoadCertificates(const Context& ctx);
  Error setCertificate(const Context& ctx, std::shared_ptr<const LoadedCertificate> cert);
  std::string stateFilePrefix(const std::string& name) const;
  // The environment subdirectory, created (mode 0700, with its parents) when
  // missing; a creation failure is logged once per distinct cause and
  // returned.
  Result<std::string> stateDirectory() const;
  // Takes the state-directory lock into `*out`. Fails only when the
  // directory is missing and cannot be created; an unopenable lock file
  // leaves `*out` unheld (logged at debug).
  Error lockStateDirectory(StateDirLock* out) const;
  // Removes temporary files of the state files that a killed process left
  // behind; done once at creation, under the state-directory lock.
  void removeStaleTemporaries(const Context& ctx);
  Error waitUntilAPIKey(const Context& ctx);
  void notifyConfigChange() { registry_->Notify(); }
  void removeConfigChangeWaiter(uint64_t id) { registry_->Remove(id); }
  // Value of the "ssl_earliest_cert_expiry" gauge: the leaf's NotAfter in
  // Unix seconds, 0 (and an error log) without a certificate.
  double CertificateExpiryGaugeValue() const;
  Clock& clock() const { return *clock_; }
  bool deferAPIFetch() const { return defer_api_fetch_; }
  const std::string& dir_for_testing() const { return dir; }
  size_t WaiterCountForTesting() const { return registry_->SizeForTesting(); }
  // The digest as held in memory.
  std::string DataShaForTesting() const;

  // Clears the key in memory only (creation after an unauthorized load).
  void clearAPIKeyInMemory();

 private:
  Result<bool> loadAPIAppConfig(const Context& ctx, bool request_certificate);
  Error loadFromDiskLocked(const Context& ctx);
  // REQUIRES: files_mu_, the state-directory lock and `lock` held.
  // `*adopted` tells whether newer values from the file replaced ones in
  // memory (waiters are to be notified once `lock` is released).
  Error saveLocked(bool* adopted);
  Error save();
  Error tryMigrateFromRuntimeDirLocked(const Context& ctx, const std::string& new_path);
  void migrateCertificates(const Context& ctx, const std::string& runtime_dir);
  Error decodeIntoLocked(std::string_view bytes);
  log::Logger processLogger() const;
  bool haveCertificateLocked() const;

  const depenv::DeploymentEnvironment e;
  const std::string dir;
  Clock* clock_;
  std::function<double()> random_;
  std::function<void(const std::string&)> write_stdout_;
  std::function<bool()> stdin_is_terminal_;
  std::shared_ptr<ConfigFetcher> fetcher_;
  const bool defer_api_fetch_;

  std::mutex files_mu_;
  mutable std::shared_mutex lock;
  StateFileContent state_;  // API.APIKey, Data, DataSha
  StateFileContent disk_;   // state.json as this process last read or wrote it
  std::shared_ptr<const LoadedCertificate> tlsCert;

  std::shared_ptr<ConfigChangeWaiter::Registry> registry_;

  mutable std::mutex dir_error_mu_;
  mutable std::string dir_error_logged_;  // the creation failure last logged
};

}  // namespace quorvel::state
