// The state directory: path resolution, reading and writing state.json, and
// the one-time migration from the runtime directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/system_error.h"
#include "state/app_config_impl.h"
#include "state/replace_file.h"

namespace quorvel::state {

namespace {

// Finds and creates the state directory, locks it against other processes, and loads, saves and
// migrates state.json. Paths are built from the base directory and the environment name, and
// asking for one also tries to create the directory. A load fills `state_` and copies it to
// `disk_`; a save compares the two to see what this process changed and merges that with what the
// file holds now. When the file is missing, a load tries the runtime directory instead. Methods
// ending in Locked take no locks themselves and rely on the caller for them.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Gives "." for "state.json", "/" for "/state.json" and "/a/b" for "/a/b/state.json".
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `path` and its missing parents with mode 0700.
Error MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path current;
  for (const auto& part : p) {
    current /= part;
    if (current.empty() || current == "/") continue;
    // An existing component is fine, including one another process created a moment ago. EEXIST
    // also comes back for a plain file, which is why the finished path is checked below.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError("mkdir " + current.string(), errno);
    }
  }
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return SystemError("mkdir " + path, ENOTDIR);
  }
  return Error();
}

}  // namespace

log::Logger appConfig::ProcessLogger() const { return log::Setup().With({{"env", EnvName(env_)}}); }

Result<std::string> appConfig::StateDirectory() const {
  const std::string full_dir = Join(dir_, EnvName(env_));
  struct stat st {};
  // The usual case ends here, without touching `dir_error_mu_`.
  if (::stat(full_dir.c_str(), &st) == 0) return full_dir;
  const log::Logger logger = ProcessLogger();
  logger.Debug("creating state directory", {{"base_dir", dir_}, {"env", EnvName(env_)}, {"full_dir", full_dir}});
  Error err = MakeDirs(full_dir);
  // Every file operation of a load asks for the directory; an operator
  // needs to see why it cannot be made once, not once per file.
  std::lock_guard guard(dir_error_mu_);
  if (!err) {
    // Forgetting the last failure lets the same cause be logged again if it returns after a
    // success.
    dir_error_logged_.clear();
    return full_dir;
  }
  // Only the latest message is remembered: failures A, A, B log two errors, while A, B, A logs
  // three.
  if (err.message() != dir_error_logged_) {
    logger.Error("failed to create state directory", {{"dir", full_dir}, {"err", err}});
    dir_error_logged_ = err.message();
  }
  return err;
}

std::string appConfig::StateFilePrefix(const std::string& name) const {
  // A directory that cannot be created makes the file operation fail; the
  // writers report the creation failure itself (LockStateDirectory).
  (void)StateDirectory();
  return Join(Join(dir_, EnvName(env_)), name);
}

// Success does not mean the lock is held. When the lock file cannot be opened, the result is no
// error and an unheld `*out`, so a caller that depends on exclusion has to check held(), as
// CleanUpTemporaries and ResolvePendingPairLocked do.
Error appConfig::LockStateDirectory(const Context& ctx, StateDirLock* out) const {
  Result<std::string> full_dir = StateDirectory();
  if (!full_dir.ok()) return full_dir.error();
  Error why;
  Result<StateDirLock> lock =
      StateDirLock::Acquire(ctx, *full_dir, *clock_, kStateDirLockWait, log::FromContext(ctx), &why);
  if (!lock.ok()) return lock.error();
  *out = std::move(lock).value();
  if (!out->held()) ProcessLogger().Debug("state directory not locked", {{"err", why}});
  return Error();
}

Error appConfig::CleanUpTemporaries(const Context& ctx) {
  std::lock_guard files(files_mu_);
  StateDirLock dir_lock;
  // Without the lock another process could be between writing a temporary
  // file and renaming it; its file is not stale then.
  const log::Logger logger = log::FromContext(ctx);
  if (Error err = LockStateDirectory(ctx, &dir_lock)) return err;
  if (!dir_lock.held()) return Error();
  // The two .new names are listed because SaveCertificates writes them through ReplaceFile as
  // well, so they can leave temporaries of their own. A failed removal is only logged and does not
  // fail the call.
  Result<int> removed = RemoveStaleTemporaries(Join(dir_, EnvName(env_)), {"state.json", "cert.pem", "key.pem", "cert.pem.new", "key.pem.new"});
  if (!removed.ok()) {
    logger.Warn("could not remove stale temporary files", {{"err", removed.error()}});
  } else if (*removed > 0) {
    logger.Info("removed stale temporary files", {{"count", *removed}});
  }
  return Error();
}

// Writes straight into `state_`, so `mu_` must be held exclusively. `disk_` is left to the caller,
// who updates it once decoding has succeeded.
Error appConfig::DecodeIntoLocked(std::string_view bytes) { return DecodeStateFile(bytes, &state_); }

Error appConfig::LoadFromDiskLocked(const Context& ctx) {
  const log::Logger logger = log::FromContext(ctx);
  const std::string path = StateFilePrefix("state.json");
  logger.Debug("loading state from disk", {{"path", path}});
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes.ok()) {
    // A missing file is a normal first start, not an error. A failed migration does not change
    // that: it is logged at debug and the load still succeeds.
    if (IsNotExist(bytes.error())) {
      logger.Debug("state file does not exist, checking for migration", {{"path", path}});
      if (Error err = TryMigrateFromRuntimeDirLocked(ctx, path)) {
        logger.Debug("migration from runtime directory failed", {{"err", err}});
      }
      return Error();
    }
    logger.Error("failed to read state file", {{"path", path}, {"err", bytes.error()}});
    return bytes.error();
  }
  logger.Debug("read state file", {{"path", path}, {"size", bytes->size()}});
  if (Error err = DecodeIntoLocked(*bytes)) {
    logger.Error("failed to unmarshal state file", {{"path", path}, {"err", err}});
    return err;
  }
  // Marks the loaded values as the file's own. Without it the next save would take them for
  // changes of this process and write them over newer values from another one.
  disk_ = state_;
  logger.Debug("successfully loaded state from disk", {{"has_api_key", !state_.APIKey.empty()},
                                                       {"monitor_name", state_.Data.Name},
                                                       {"tls_name", state_.Data.TLSName}});
  return Error();
}

// Takes the locks in the order `files_mu_`, state-directory lock, `mu_`. The inner block releases
// `mu_` before the notification, since the registry's mutex must not be taken under it.
Error appConfig::Save(const Context& ctx) {
  std::lock_guard files(files_mu_);
  StateDirLock dir_lock;
  if (Error err = LockStateDirectory(ctx, &dir_lock)) return err;
  bool adopted = false;
  Error err;
  {
    std::unique_lock guard(mu_);
    err = SaveLocked(&adopted);
  }
  if (adopted) NotifyConfigChange();
  return err;
}

Error appConfig::SaveLocked(bool* adopted) {
  *adopted = false;
  const log::Logger logger = ProcessLogger();
  const std::string path = StateFilePrefix("state.json");

  // What the file holds now: another process (setup storing a new key, a
  // second agent) may have replaced it since this one read it. Unreadable
  // or missing, it counts as unchanged.
  StateFileContent on_disk = disk_;
  // Read again under the locks, so the merge below works from the current file and not from what
  // an earlier load saw.
  Result<std::string> current = ReadWholeFile(path);
  if (current.ok()) {
    if (Error err = DecodeStateFile(*current, &on_disk)) {
      logger.Debug("state file on disk not readable, replacing it", {{"path", path}, {"err", err}});
      // Nothing from a failed decode may enter the merge.
      on_disk = disk_;
    }
  }
  StateFileContent merged = state_;
  // A value is ours when memory differs from `disk_`. With K1 in both and K2 in the file, the key
  // is not ours: K2 is kept, written back and adopted into memory. With K3 in memory, the key is
  // ours and K3 replaces K2.
  const bool key_ours = state_.APIKey != disk_.APIKey;
  // Data and digest move as a pair: a difference in either makes both ours, so a digest is never
  // written beside data from the other source.
  const bool data_ours = state_.Data != disk_.Data || state_.DataSha != disk_.DataSha;
  if (!key_ours) merged.APIKey = on_disk.APIKey;
  if (!data_ours) {
    merged.Data = on_disk.Data;
    merged.DataSha = on_disk.DataSha;
  }
  const bool key_adopted = merged.APIKey != state_.APIKey;
  const bool data_adopted = merged.Data != state_.Data || merged.DataSha != state_.DataSha;
  if (key_adopted || data_adopted) {
    logger.Info("state file changed by another process, keeping its newer values",
                {{"path", path}, {"api_key_changed", key_adopted}, {"data_changed", data_adopted}});
  }

  logger.Debug("saving state to disk", {{"path", path},
                                        {"has_api_key", !merged.APIKey.empty()},
                                        {"monitor_name", merged.Data.Name},
                                        {"tls_name", merged.Data.TLSName}});
  const std::string bytes = EncodeStateFile(merged);
  logger.Debug("writing state file", {{"path", path}, {"size", bytes.size()}});
  // On failure `state_`, `disk_` and `*adopted` are untouched, so the same changes still count as
  // ours at the next save.
  if (Error err = ReplaceFile(path, bytes, &logger)) {
    logger.Error("failed to write state file", {{"path", path}, {"err", err}});
    return err;
  }
  *adopted = key_adopted || data_adopted;
  // Copied before the move below empties `merged`. With both equal again, nothing counts as ours
  // until the next change in memory.
  state_ = merged;
  disk_ = std::move(merged);
  logger.Debug("successfully saved state to disk", {{"path", path}});
  return Error();
}

Error appConfig::TryMigrateFromRuntimeDirLocked(const Context& ctx, const std::string& new_path) {
  const log::Logger logger = log::FromContext(ctx);
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  // systemd sets this variable for units with a runtime directory. Unset and empty both mean there
  // is nothing to migrate, which is a success.
  if (runtime == nullptr || *runtime == '\0') {
    logger.Debug("no RUNTIME_DIRECTORY set, skipping migration");
    return Error();
  }
  const std::string runtime_dir = runtime;
  const std::string old_path = Join(Join(runtime_dir, EnvName(env_)), "state.json");
  logger.Debug("checking for state file to migrate",
               {{"runtime_dir", runtime_dir}, {"old_path", old_path}, {"new_path", new_path}});
  Result<std::string> bytes = ReadWholeFile(old_path);
  if (!bytes.ok()) {
    if (IsNotExist(bytes.error())) {
      logger.Debug("no old state file to migrate", {{"path", old_path}});
      return Error();
    }
    return bytes.error();
  }
  logger.Info("migrating state from runtime directory", {{"from", old_path}, {"to", new_path}});
  if (Error err = MakeDirs(DirName(new_path))) return err;
  // The bytes are copied as they are and the old file stays in place. Once state.json exists at
  // the new path, later loads find it and do not come back here.
  if (Error err = ReplaceFile(new_path, *bytes, &logger)) return err;
  if (Error err = DecodeIntoLocked(*bytes)) return err;
  // The new file holds exactly these values, so they are the baseline for the next save, as after
  // an ordinary load.
  disk_ = state_;
  MigrateCertificates(ctx, runtime_dir);
  logger.Info("successfully migrated state from runtime directory");
  return Error();
}

// Runs only after state.json itself has been migrated. Each file is handled on its own: a missing
// or failing one is passed over and the other still tried, and failures are only logged, so they
// do not undo the state migration.
void appConfig::MigrateCertificates(const Context& ctx, const std::string& runtime_dir) {
  const log::Logger logger = log::FromContext(ctx);
  for (const char* name : {"cert.pem", "key.pem"}) {
    const std::string from = Join(Join(runtime_dir, EnvName(env_)), name);
    const std::string to = StateFilePrefix(name);
    Result<std::string> bytes = ReadWholeFile(from);
    if (!bytes.ok()) {
      if (!IsNotExist(bytes.error())) {
        logger.Debug("failed to read old certificate file", {{"path", from}, {"err", bytes.error()}});
      }
      continue;
    }
    if (Error err = ReplaceFile(to, *bytes, &logger)) {
      logger.Warn("failed to migrate certificate file", {{"from", from}, {"to", to}, {"err", err}});
    } else {
      logger.Info("migrated certificate file", {{"from", from}, {"to", to}});
    }
  }
}

}  // namespace quorvel::state
