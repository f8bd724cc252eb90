// The state directory's files: path resolution, the lock, reading and
// writing state.json, and the one-time migration from the runtime directory.
#include "state/state_file_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/system_error.h"
#include "state/replace_file.h"

namespace quorvel::state {

namespace {

// Adds a slash only where the left part lacks one: "/a/" and "x" give "/a/x", as do "/a" and "x".
// An empty left part adds none, so a relative name stays relative.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Works on the text only: "/a/state.json" gives "/a", "/state.json" gives "/" and a bare
// "state.json" gives ".".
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
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError("mkdir " + current.string(), errno);
    }
  }
  struct stat st {};
  // mkdir also answers EEXIST when the name belongs to a plain file, so the end result is checked
  // to be a directory.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return SystemError("mkdir " + path, ENOTDIR);
  }
  return Error();
}

}  // namespace

StateFileStore::StateFileStore(std::string base_dir, std::string env_name, Clock& clock)
    : base_dir_(std::move(base_dir)), env_name_(std::move(env_name)), clock_(clock) {}

log::Logger StateFileStore::ProcessLogger() const { return log::Setup().With({{"env", env_name_}}); }

Result<std::string> StateFileStore::Directory() const {
  const std::string full_dir = Join(base_dir_, env_name_);
  struct stat st {};
  if (::stat(full_dir.c_str(), &st) == 0) return full_dir;
  const log::Logger logger = ProcessLogger();
  logger.Debug("creating state directory", {{"base_dir", base_dir_}, {"env", env_name_}, {"full_dir", full_dir}});
  Error err = MakeDirs(full_dir);
  // Every file operation of a load asks for the directory; an operator
  // needs to see why it cannot be made once, not once per file.
  std::lock_guard guard(dir_error_mu_);
  if (!err) {
    dir_error_logged_.clear();
    return full_dir;
  }
  // Compared with the last message only: the same cause repeated stays silent, while causes A, B,
  // A are logged three times. The error is returned either way.
  if (err.message() != dir_error_logged_) {
    logger.Error("failed to create state directory", {{"dir", full_dir}, {"err", err}});
    dir_error_logged_ = err.message();
  }
  return err;
}

std::string StateFileStore::Path(const std::string& name) const {
  (void)Directory();
  return Join(Join(base_dir_, env_name_), name);
}

// Takes the mutex first, so one thread at a time competes for the directory lock; the wait limit
// and ctx apply to that second lock only. The mutex is not recursive: a thread that still holds a
// FilesLock must not call this again. An error return drops the mutex with the local value.
Result<StateFileStore::FilesLock> StateFileStore::Lock(const Context& ctx) {
  FilesLock lock{std::unique_lock(files_mu_)};
  // Without its directory nothing can be read or stored: the reason why it
  // cannot be created is the error, not what a file operation in the
  // missing directory would say.
  Result<std::string> full_dir = Directory();
  if (!full_dir.ok()) return full_dir.error();
  Error why;
  Result<StateDirLock> dir_lock =
      StateDirLock::Acquire(ctx, *full_dir, clock_, kStateDirLockWait, log::FromContext(ctx), &why);
  if (!dir_lock.ok()) return dir_lock.error();
  // Members are destroyed in reverse order, so the directory lock goes before the mutex and the
  // next thread does not meet it still held.
  lock.dir_lock_ = std::move(dir_lock).value();
  // An unheld directory lock still counts as success; a caller that depends on excluding other
  // processes has to ask dir_lock_held, as CleanUpTemporaries does.
  if (!lock.dir_lock_held()) ProcessLogger().Debug("state directory not locked", {{"err", why}});
  return lock;
}

Error StateFileStore::CleanUpTemporaries(const Context& ctx) {
  // Without the lock another process could be between writing a temporary
  // file and renaming it; its file is not stale then.
  const log::Logger logger = log::FromContext(ctx);
  Result<FilesLock> lock = Lock(ctx);
  if (!lock.ok()) return lock.error();
  if (!lock->dir_lock_held()) return Error();
  Result<int> removed = RemoveStaleTemporaries(Join(base_dir_, env_name_),
                                               {"state.json", "cert.pem", "key.pem", "cert.pem.new", "key.pem.new"});
  if (!removed.ok()) {
    logger.Warn("could not remove stale temporary files", {{"err", removed.error()}});
  } else if (*removed > 0) {
    logger.Info("removed stale temporary files", {{"count", *removed}});
  }
  return Error();
}

Error StateFileStore::Read(const Context& ctx, const FilesLock&, StateFileContent* state) {
  const log::Logger logger = log::FromContext(ctx);
  const std::string path = Path("state.json");
  logger.Debug("loading state from disk", {{"path", path}});
  Result<std::string> bytes = ReadWholeFile(path);
  if (!bytes.ok()) {
    // Only a missing file starts the migration. Other read errors go back to the caller, so a
    // state file that exists but cannot be read is not replaced by an older copy.
    if (IsNotExist(bytes.error())) {
      logger.Debug("state file does not exist, checking for migration", {{"path", path}});
      if (Error err = Migrate(ctx, path, state)) {
        logger.Debug("migration from runtime directory failed", {{"err", err}});
      }
      return Error();
    }
    logger.Error("failed to read state file", {{"path", path}, {"err", bytes.error()}});
    return bytes.error();
  }
  logger.Debug("read state file", {{"path", path}, {"size", bytes->size()}});
  if (Error err = DecodeStateFile(*bytes, state)) {
    logger.Error("failed to unmarshal state file", {{"path", path}, {"err", err}});
    return err;
  }
  // Becomes the base for the merge in Write. A member the file lacks is remembered with the value
  // *state already held, so Write does not take it for a change.
  disk_ = *state;
  logger.Debug("successfully loaded state from disk", {{"has_api_key", !state->APIKey.empty()},
                                                       {"monitor_name", state->Data.Name},
                                                       {"tls_name", state->Data.TLSName}});
  return Error();
}

// Merges three versions: disk_ as the common base, *state as this process's and the file as the
// others'. With base key A and *state still at A, a file key B is kept and adopted; with *state at
// C, C is written over B. Reading and replacing must happen under one FilesLock, or a save in
// between would be lost.
Error StateFileStore::Write(const FilesLock&, StateFileContent* state, bool* adopted) {
  *adopted = false;
  const log::Logger logger = ProcessLogger();
  const std::string path = Path("state.json");

  // What the file holds now: another process (setup storing a new key, a
  // second agent) may have replaced it since this one read it. Unreadable
  // or missing, it counts as unchanged.
  StateFileContent on_disk = disk_;
  Result<std::string> current = ReadWholeFile(path);
  if (current.ok()) {
    if (Error err = DecodeStateFile(*current, &on_disk)) {
      logger.Debug("state file on disk not readable, replacing it", {{"path", path}, {"err", err}});
      on_disk = disk_;
    }
  }
  StateFileContent merged = *state;
  // A key cleared since the last read counts as ours too. Before the first read or write disk_ is
  // empty, so a non-empty key here wins and an empty one takes the file's.
  const bool key_ours = state->APIKey != disk_.APIKey;
  // Data and digest are one unit: a difference in either keeps both of ours, otherwise both come
  // from the file's side, so the pair is not split between the two.
  const bool data_ours = state->Data != disk_.Data || state->DataSha != disk_.DataSha;
  if (!key_ours) merged.APIKey = on_disk.APIKey;
  if (!data_ours) {
    merged.Data = on_disk.Data;
    merged.DataSha = on_disk.DataSha;
  }
  const bool key_adopted = merged.APIKey != state->APIKey;
  const bool data_adopted = merged.Data != state->Data || merged.DataSha != state->DataSha;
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
  // On failure *state and disk_ are untouched, so a retry compares with the same base.
  if (Error err = ReplaceFile(path, bytes, &logger)) {
    logger.Error("failed to write state file", {{"path", path}, {"err", err}});
    return err;
  }
  *adopted = key_adopted || data_adopted;
  *state = merged;
  // Has to follow the copy into *state, because the move may empty merged.
  disk_ = std::move(merged);
  logger.Debug("successfully saved state to disk", {{"path", path}});
  return Error();
}

Error StateFileStore::Migrate(const Context& ctx, const std::string& new_path, StateFileContent* state) {
  const log::Logger logger = log::FromContext(ctx);
  const char* runtime = std::getenv("RUNTIME_DIRECTORY");
  if (runtime == nullptr || *runtime == '\0') {
    logger.Debug("no RUNTIME_DIRECTORY set, skipping migration");
    return Error();
  }
  const std::string runtime_dir = runtime;
  const std::string old_path = Join(Join(runtime_dir, env_name_), "state.json");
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
  // The old bytes are stored unchanged, so members the decoder does not know stay in the file
  // until the next Write encodes it afresh.
  if (Error err = ReplaceFile(new_path, *bytes, &logger)) return err;
  if (Error err = DecodeStateFile(*bytes, state)) return err;
  disk_ = *state;
  // Runs only once state.json is in place; failures with the certificate pair are logged there and
  // do not undo the migration.
  MigrateCertificates(ctx, runtime_dir);
  logger.Info("successfully migrated state from runtime directory");
  return Error();
}

void StateFileStore::MigrateCertificates(const Context& ctx, const std::string& runtime_dir) {
  const log::Logger logger = log::FromContext(ctx);
  // Each file is handled on its own: a missing or unreadable certificate does not keep the key
  // from being copied.
  for (const char* name : {"cert.pem", "key.pem"}) {
    const std::string from = Join(Join(runtime_dir, env_name_), name);
    const std::string to = Path(name);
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
