// StateFileStore is the state directory of one deployment environment
// (<state dir>/<env>/): its creation, the state-directory lock, state.json
// read and written with the merge that keeps what another process saved,
// the one-time migration from the runtime directory and the start-up removal
// of stale temporary files. It knows files only: no HTTP, no waits.
//
// Owned by the state object. Safe for concurrent use: file work happens under
// a FilesLock, which serialises this process's threads (a mutex) and the
// agent's processes (StateDirLock), in that order. Callers that guard the
// values they pass in take their own lock after the FilesLock.
#pragma once

#include <mutex>
#include <string>

#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "state/state_dir_lock.h"
#include "state/state_file.h"

namespace quorvel::state {

class StateFileStore {
 public:
  // The directory <`base_dir`>/<`env_name`>; the lock waits on `clock`,
  // which must outlive the store.
  StateFileStore(std::string base_dir, std::string env_name, Clock& clock);
  StateFileStore(const StateFileStore&) = delete;
  StateFileStore& operator=(const StateFileStore&) = delete;

  // This process's and the other processes' exclusive right to the files of
  // the directory, held while the value lives. Move-only.
  class FilesLock {
   public:
    FilesLock(FilesLock&&) noexcept = default;
    // True when the cross-process lock is held too (see StateDirLock: an
    // unopenable lock file leaves it unheld).
    bool dir_lock_held() const { return dir_lock_.held(); }

   private:
    friend class StateFileStore;
    explicit FilesLock(std::unique_lock<std::mutex> files) : files_(std::move(files)) {}
    std::unique_lock<std::mutex> files_;
    StateDirLock dir_lock_;
  };

  // Takes the FilesLock, waiting for another process at most
  // kStateDirLockWait on the clock. Fails when the directory is missing and
  // cannot be created, when the wait passes its limit and when `ctx` ends.
  Result<FilesLock> Lock(const Context& ctx);

  const std::string& base_dir() const { return base_dir_; }
  const std::string& env_name() const { return env_name_; }
  // <base>/<env>/<name>, the directory created first when missing (a
  // creation failure makes the file operation fail; Lock reports it).
  std::string Path(const std::string& name) const;
  // The environment subdirectory, created (mode 0700, with its parents) when
  // missing; a creation failure is logged once per distinct cause and
  // returned.
  Result<std::string> Directory() const;
  // The process logger with the environment attached.
  log::Logger ProcessLogger() const;

  // Removes temporary files of the directory's files that a killed process
  // left behind; done once at creation. Fails when Lock does.
  Error CleanUpTemporaries(const Context& ctx);

  // Decodes state.json over `*state` (members the file lacks keep their
  // value); a missing file is no error and triggers the migration from
  // $RUNTIME_DIRECTORY, which fills `*state` from the old file.
  // REQUIRES: `lock` taken from this store.
  Error Read(const Context& ctx, const FilesLock& lock, StateFileContent* state);
  // Writes `*state` to state.json. What another process saved since this
  // store last read or wrote the file is kept: `*state`'s API key and
  // monitor data (with its digest) are written only where they differ from
  // that last read, the file's values otherwise, and `*state` takes the
  // result. `*adopted` tells whether the file's newer values replaced any of
  // `*state`. REQUIRES: `lock` taken from this store.
  Error Write(const FilesLock& lock, StateFileContent* state, bool* adopted);

 private:
  Error Migrate(const Context& ctx, const std::string& new_path, StateFileContent* state);
  void MigrateCertificates(const Context& ctx, const std::string& runtime_dir);

  const std::string base_dir_;
  const std::string env_name_;
  Clock& clock_;

  std::mutex files_mu_;
  StateFileContent disk_;  // state.json as last read or written; guarded by files_mu_

  mutable std::mutex dir_error_mu_;
  mutable std::string dir_error_logged_;  // the creation failure last logged
};

}  // namespace quorvel::state
