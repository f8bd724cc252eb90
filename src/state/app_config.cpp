// Creation, accessors and the full reload (Load) of the state object.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "api/secure_endpoint.h"
#include "common/logger.h"
#include "state/app_config_impl.h"
#include "state/config_manager.h"
#include "state/replace_file.h"

namespace quorvel::state {

namespace {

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

}  // namespace

appConfig::appConfig(depenv::DeploymentEnvironment env, std::string directory, AppConfigOptions options)
    : env_(env),
      dir_(std::move(directory)),
      clock_(options.clock != nullptr ? options.clock : &RealClock()),
      random_(std::move(options.random)),
      write_stdout_(options.write_stdout ? std::move(options.write_stdout) : WriteStdout),
      stdin_is_terminal_(options.stdin_is_terminal ? std::move(options.stdin_is_terminal) : StdinIsTerminal),
      config_client_(options.transport ? Result<api::HttpClient>(api::HttpClient(std::move(options.transport)))
                                       : DefaultConfigClient()),
      defer_api_fetch_(options.defer_api_fetch),
      registry_(std::make_shared<ConfigChangeWaiter::Registry>()) {}

appConfig::~appConfig() = default;

std::string appConfig::APIKey() const {
  std::shared_lock guard(mu_);
  return state_.APIKey;
}

std::string appConfig::ServerName() const {
  std::shared_lock guard(mu_);
  return state_.Data.Name;
}

std::string appConfig::TLSName() const {
  std::shared_lock guard(mu_);
  return state_.Data.TLSName;
}

IPConfig appConfig::IPv4() const {
  std::shared_lock guard(mu_);
  return state_.Data.IPv4;
}

IPConfig appConfig::IPv6() const {
  std::shared_lock guard(mu_);
  return state_.Data.IPv6;
}

std::string appConfig::DataShaForTesting() const {
  std::shared_lock guard(mu_);
  return state_.DataSha;
}

void appConfig::ClearAPIKeyInMemory() {
  std::unique_lock guard(mu_);
  state_.APIKey.clear();
}

Error appConfig::SetAPIKey(const std::string& key) {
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

ConfigChangeWaiter appConfig::WaitForConfigChange(const Context& ctx) { return registry_->Register(ctx, registry_); }

Error appConfig::Manager(const Context& ctx, metrics::Registry& registry) {
  // Fails when `registry` already holds the gauge (a second manager on the
  // same registry); nothing is started then.
  if (Error err = registry.NewGaugeFunc("ssl_earliest_cert_expiry", "TLS expiration time",
                                        [this] { return CertificateExpiryGaugeValue(); })) {
    return err;
  }
  std::unique_ptr<ConfigManager> manager = ConfigManager::Start(ctx, *this, ConfigManagerOptions{});
  ReplaceRefusedCertificates(ctx);  // until ctx ends
  manager.reset();                  // stops its threads and joins them
  return Error();
}

Error appConfig::Load(const Context& ctx, bool fetch) {
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("loading config with environment",
               {{"MONITOR_STATE_DIR", Getenv("MONITOR_STATE_DIR")},
                {"STATE_DIRECTORY", Getenv("STATE_DIRECTORY")},
                {"RUNTIME_DIRECTORY", Getenv("RUNTIME_DIRECTORY")},
                {"state_dir", dir_},
                {"env", EnvName(env_)}});
  std::string previous_key;
  MonitorData previous_data;
  std::string previous_sha;
  bool had_certificate = false;
  {
    std::shared_lock guard(mu_);
    previous_key = state_.APIKey;
    previous_data = state_.Data;
    previous_sha = state_.DataSha;
    had_certificate = HaveCertificateLocked();
  }

  const std::string path = StateFilePrefix("state.json");
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  logger.Debug("checking state file", {{"path", path}, {"exists", existed}});

  {
    std::lock_guard files(files_mu_);  // the migration writes the certificate pair
    // Without its directory nothing can be read or stored: the reason why
    // it cannot be created is the error, not what a file operation in the
    // missing directory would say.
    StateDirLock dir_lock;
    if (Error err = LockStateDirectory(ctx, &dir_lock)) return err;
    std::unique_lock guard(mu_);
    if (Error err = LoadFromDiskLocked(ctx)) return err;
  }

  if (Error err = LoadCertificates(ctx); err && !IsNotExist(err)) {
    logger.Info("load certificate", {{"err", err}});
  }

  bool key_changed = false;
  bool cert_changed = false;
  bool data_read = false;
  std::string key;
  {
    std::shared_lock guard(mu_);
    key = state_.APIKey;
    key_changed = key != previous_key;
    cert_changed = HaveCertificateLocked() != had_certificate;
    data_read = state_.Data != previous_data || state_.DataSha != previous_sha;
  }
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

Result<std::shared_ptr<AppConfig>> NewAppConfig(const Context& ctx, depenv::DeploymentEnvironment env,
                                                const std::string& state_dir, bool wait) {
  return NewAppConfig(ctx, env, state_dir, wait, AppConfigOptions{});
}

Result<std::shared_ptr<AppConfig>> NewAppConfig(const Context& ctx, depenv::DeploymentEnvironment env,
                                                const std::string& state_dir, bool wait,
                                                AppConfigOptions options) {
  if (!EnvDefined(env)) return Error::New("deployment environment invalid or undefined");
  // Every command with state sends the API key to this base (the
  // configuration fetch, the registration): refused before anything is.
  if (Error err = api::RequireTLSUnlessLoopback("API_HOST", EnvAPIHost(env))) return err;
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("creating new AppConfig", {{"env", EnvName(env)},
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
