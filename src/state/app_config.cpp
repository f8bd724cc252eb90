// Creation, accessors and the full reload (`load`) of the state object.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "common/logger.h"
#include "state/app_config_impl.h"
#include "state/config_manager.h"
#include "state/replace_file.h"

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

// The case numbers follow the order of alternatives in ScanValue, so reordering the variant means
// changing them too. Indexes 1 and 2, text and bytes, are accepted by ScanMonitorsStatus before it
// asks for a name.
const char* ValueTypeName(const ScanValue& value) {
  switch (value.index()) {
    case 0: return "<nil>";
    case 3: return "int64";
    case 4: return "float64";
    case 5: return "bool";
    default: return "unknown";
  }
}

}  // namespace

const Error& ErrUnauthorized() {
  static const Error err = Error::New("api key unauthorized");
  return err;
}

const Error& ErrNoCertificate() {
  static const Error err = Error::New("no certificate");
  return err;
}

// The text is taken over unchecked: an unknown status is stored as it is and simply does not count
// as live in IsLive().
Result<MonitorsStatus> ScanMonitorsStatus(const ScanValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return MonitorsStatus(*text);
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&value)) {
    return MonitorsStatus(bytes->begin(), bytes->end());
  }
  return Error::New(std::string("unsupported scan type for MonitorsStatus: ") + ValueTypeName(value));
}

bool IPConfig::IsLive() const {
  // The address is tested first, so an "active" status without a valid address is still not live.
  if (!IP || !IP->IsValid()) return false;
  return Status == "active" || Status == "testing";
}

void ConfigChangeWaiter::Cancel() const {
  if (registry_) registry_->Remove(id_);
}

// The waiter holds `self`, which keeps the registry alive for a Cancel() made after the state
// object is gone. An entry leaves the map only through Remove() or Notify(): when the caller's
// context ends, the child context ends too but the entry stays, so callers should still cancel the
// waiter.
ConfigChangeWaiter ConfigChangeWaiter::Registry::Register(const Context& ctx,
                                                          const std::shared_ptr<Registry>& self) {
  auto [child, cancel] = WithCancel(ctx);
  std::unique_lock guard(configChangeMu);
  // Ids count up from 1 and are not reused, so a late Cancel() cannot hit a newer waiter.
  const uint64_t id = ++configChangeNextID;
  if (!configChangeWaiters) configChangeWaiters = std::make_unique<std::map<uint64_t, CancelFunc>>();
  (*configChangeWaiters)[id] = cancel;
  return ConfigChangeWaiter(child, id, self);
}

void ConfigChangeWaiter::Registry::Remove(uint64_t id) {
  CancelFunc cancel;
  {
    std::unique_lock guard(configChangeMu);
    if (!configChangeWaiters) return;
    auto it = configChangeWaiters->find(id);
    // Already removed or already fired by Notify(), which is what makes repeated cancels harmless.
    if (it == configChangeWaiters->end()) return;
    cancel = std::move(it->second);
    configChangeWaiters->erase(it);
  }
  // Cancelling runs the context's callbacks (sleepers waking up); do it
  // without the registry's mutex so none of them can wait on it.
  cancel();
}

// Fires each registered waiter once. The whole map is swapped out under the mutex and the cancels
// run after it is released, so a woken task can register again at once; its new waiter lands in
// the fresh map and waits for the next change.
void ConfigChangeWaiter::Registry::Notify() {
  std::unique_ptr<std::map<uint64_t, CancelFunc>> fired;
  {
    std::unique_lock guard(configChangeMu);
    fired = std::move(configChangeWaiters);
    configChangeWaiters = std::make_unique<std::map<uint64_t, CancelFunc>>();
  }
  if (!fired) return;
  for (auto& [id, cancel] : *fired) cancel();
}

size_t ConfigChangeWaiter::Registry::SizeForTesting() const {
  std::shared_lock guard(configChangeMu);
  return configChangeWaiters ? configChangeWaiters->size() : 0;
}

// Options left empty fall back to the real clock, standard output, the terminal test and the
// default fetcher. A clock passed in is kept as a plain pointer and must outlive this object.
appConfig::appConfig(depenv::DeploymentEnvironment env, std::string directory, AppConfigOptions options)
    : e(env),
      dir(std::move(directory)),
      clock_(options.clock != nullptr ? options.clock : &RealClock()),
      random_(std::move(options.random)),
      write_stdout_(options.write_stdout ? std::move(options.write_stdout) : WriteStdout),
      stdin_is_terminal_(options.stdin_is_terminal ? std::move(options.stdin_is_terminal) : StdinIsTerminal),
      fetcher_(options.fetcher ? std::move(options.fetcher) : DefaultConfigFetcher()),
      defer_api_fetch_(options.defer_api_fetch),
      registry_(std::make_shared<ConfigChangeWaiter::Registry>()) {}

appConfig::~appConfig() = default;

// The accessors return copies made under the shared lock, so a result stays valid while another
// thread reloads the state.
std::string appConfig::APIKey() const {
  std::shared_lock guard(lock);
  return state_.APIKey;
}

std::string appConfig::ServerName() const {
  std::shared_lock guard(lock);
  return state_.Data.Name;
}

std::string appConfig::TLSName() const {
  std::shared_lock guard(lock);
  return state_.Data.TLSName;
}

// Status and address are copied under one lock and therefore belong to the same configuration.
IPConfig appConfig::IPv4() const {
  std::shared_lock guard(lock);
  return state_.Data.IPv4;
}

IPConfig appConfig::IPv6() const {
  std::shared_lock guard(lock);
  return state_.Data.IPv6;
}

std::string appConfig::DataShaForTesting() const {
  std::shared_lock guard(lock);
  return state_.DataSha;
}

// Changes memory only: it neither saves the state file nor wakes waiters.
void appConfig::clearAPIKeyInMemory() {
  std::unique_lock guard(lock);
  state_.APIKey.clear();
}

Error appConfig::SetAPIKey(const std::string& key) {
  std::string previous;
  {
    std::unique_lock guard(lock);
    previous = state_.APIKey;
    state_.APIKey = key;
  }
  if (Error err = save()) return err;
  // Runs with the lock released, so a woken waiter can read the new key at once. Setting the same
  // key again saves but wakes nobody.
  if (previous != key) notifyConfigChange();
  return Error();
}

ConfigChangeWaiter appConfig::WaitForConfigChange(const Context& ctx) { return registry_->Register(ctx, registry_); }

// Blocks the calling thread until `ctx` ends. The gauge's callback captures `this`, which ties the
// registry's use to this object's lifetime.
Error appConfig::Manager(const Context& ctx, metrics::Registry& registry) {
  // Fails when `registry` already holds the gauge (a second manager on the
  // same registry); nothing is started then.
  if (Error err = registry.NewGaugeFunc("ssl_earliest_cert_expiry", "TLS expiration time",
                                        [this] { return CertificateExpiryGaugeValue(); })) {
    return err;
  }
  std::unique_ptr<ConfigManager> manager = ConfigManager::Start(ctx, *this, ConfigManagerOptions{});
  ctx.Wait();
  manager.reset();  // stops its threads and joins them
  return Error();
}

// Reloads in a fixed order: state file, certificates, notification of local changes, API fetch,
// save. The fetch comes after the disk read because it depends on the key found there.
Error appConfig::load(const Context& ctx, bool fetch) {
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("loading config with environment",
               {{"MONITOR_STATE_DIR", Getenv("MONITOR_STATE_DIR")},
                {"STATE_DIRECTORY", Getenv("STATE_DIRECTORY")},
                {"RUNTIME_DIRECTORY", Getenv("RUNTIME_DIRECTORY")},
                {"state_dir", dir},
                {"env", EnvName(e)}});
  // Snapshot taken before the disk is read, the baseline for deciding below whether anything
  // changed locally.
  std::string previous_key;
  bool had_certificate = false;
  {
    std::shared_lock guard(lock);
    previous_key = state_.APIKey;
    had_certificate = haveCertificateLocked();
  }

  const std::string path = stateFilePrefix("state.json");
  struct stat st {};
  // Recorded before the directory is locked and read, so a first run is still recognised at the
  // end and gets its file written.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  logger.Debug("checking state file", {{"path", path}, {"exists", existed}});

  {
    // Locks are taken in the order file mutex, directory lock, state lock, and released in reverse
    // at the end of this block, before the certificates are loaded.
    std::lock_guard files(files_mu_);  // the migration writes the certificate pair
    // Without its directory nothing can be read or stored: the reason why
    // it cannot be created is the error, not what a file operation in the
    // missing directory would say.
    StateDirLock dir_lock;
    if (Error err = lockStateDirectory(&dir_lock)) return err;
    std::unique_lock guard(lock);
    if (Error err = loadFromDiskLocked(ctx)) return err;
  }

  // A certificate problem does not fail the load. A missing file is normal before one has been
  // issued and is not even logged.
  if (Error err = LoadCertificates(ctx); err && !IsNotExist(err)) {
    logger.Info("load certificate", {{"err", err}});
  }

  bool key_changed = false;
  bool cert_changed = false;
  std::string key;
  {
    std::shared_lock guard(lock);
    key = state_.APIKey;
    key_changed = key != previous_key;
    // Compares presence only: true when a certificate appeared or disappeared.
    cert_changed = haveCertificateLocked() != had_certificate;
  }
  const bool local_changed = key_changed || cert_changed;
  if (local_changed) {
    logger.Info("local config changed", {{"api_key_changed", key_changed}, {"cert_changed", cert_changed}});
    notifyConfigChange();
  }

  bool fetched_change = false;
  // Without a key there is nothing to authenticate with, so the load ends with what the disk gave.
  if (fetch && !key.empty()) {
    Result<bool> changed = loadAPIAppConfig(ctx, false);
    // Returns before the save below, and the caller sees the API's error, such as
    // ErrUnauthorized().
    if (!changed.ok()) return changed.error();
    fetched_change = *changed;
  }

  // An unchanged reload writes nothing. A first start without a key has `existed` false and saves;
  // a later one with the same key, certificate presence and monitor data returns at once.
  if (!existed || local_changed || fetched_change) return save();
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
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("creating new AppConfig", {{"env", EnvName(env)},
                                          {"stateDir", state_dir},
                                          {"wait", wait},
                                          {"MONITOR_STATE_DIR", Getenv("MONITOR_STATE_DIR")},
                                          {"STATE_DIRECTORY", Getenv("STATE_DIRECTORY")},
                                          {"RUNTIME_DIRECTORY", Getenv("RUNTIME_DIRECTORY")}});
  auto config = std::make_shared<appConfig>(env, state_dir, std::move(options));
  config->removeStaleTemporaries(ctx);
  // With defer_api_fetch set this passes false, so creation touches only the disk and cannot fail
  // on a refused key.
  if (Error err = config->load(ctx, !config->deferAPIFetch())) {
    // A refused key does not fail creation: the caller gets a usable object without a key and can
    // wait for a new one. Other load errors are returned and the object is dropped.
    if (err.Is(ErrUnauthorized())) {
      logger.Info("API key unauthorized, clearing it");
      config->clearAPIKeyInMemory();
      return std::shared_ptr<AppConfig>(config);
    }
    logger.Info("load failed", {{"err", err}});
    return err;
  }
  return std::shared_ptr<AppConfig>(config);
}

}  // namespace quorvel::state
