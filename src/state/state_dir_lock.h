// StateDirLock is the exclusive advisory lock (flock) of one environment
// subdirectory of the state directory, held on the file "state.lock" in it.
// Every agent process (a running monitor, `setup`, a second command) takes
// it around each read-modify-write of state.json, each write or read of the
// certificate pair and the start-up removal of stale temporary files, so
// that these never interleave across processes. Holds are short: no
// network wait ever happens under it.
//
// The lock is advisory and best effort: where the lock file cannot be
// opened (a read-only state directory used by a command that only reads)
// the lock is simply not held and the caller goes on without it.
//
// A value owned by one caller on one thread; move-only. The lock is released
// when the value is destroyed. flock locks belong to an open file, so two
// holders in one process exclude each other just like two processes.
#pragma once

#include <string>

#include "core/error.h"

namespace quorvel::state {

class StateDirLock {
 public:
  StateDirLock() = default;
  ~StateDirLock();
  StateDirLock(StateDirLock&& other) noexcept;
  StateDirLock& operator=(StateDirLock&& other) noexcept;
  StateDirLock(const StateDirLock&) = delete;
  StateDirLock& operator=(const StateDirLock&) = delete;

  // Blocks until the lock on `dir`/state.lock is held (creating the file
  // with mode 0600). When the file cannot be opened or locked, returns an
  // unheld lock and sets `*why` (when given) to the reason.
  static StateDirLock Acquire(const std::string& dir, Error* why = nullptr);

  bool held() const { return fd_ >= 0; }

 private:
  explicit StateDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::state
