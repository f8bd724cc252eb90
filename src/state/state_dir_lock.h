// StateDirLock is the exclusive advisory lock (flock) of one environment
// subdirectory of the state directory, held on the file "state.lock" in it.
// Every agent process (a running monitor, `setup`, a second command) takes
// it around each read-modify-write of state.json, each write or read of the
// certificate pair and the start-up removal of stale temporary files, so
// that these never interleave across processes. Holds are short: no
// network wait ever happens under it.
//
// A process that holds it for long (stopped, or stuck in a hung file
// system) must not freeze every other command without a word: Acquire
// waits on a Clock up to a limit, says once that it waits, and then fails.
//
// The lock is advisory and best effort: where the lock file cannot be
// opened (a read-only state directory used by a command that only reads)
// the lock is simply not held and the caller goes on without it.
//
// A value owned by one caller on one thread; move-only. The lock is released
// when the value is destroyed. flock locks belong to an open file, so two
// holders in one process exclude each other just like two processes.
#pragma once

#include <chrono>
#include <string>

#include "common/logger.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace quorvel::state {

// How long Acquire waits for another holder, and how often it looks.
inline constexpr std::chrono::seconds kStateDirLockWait{30};
inline constexpr std::chrono::milliseconds kStateDirLockPoll{100};

class StateDirLock {
 public:
  StateDirLock() = default;
  ~StateDirLock();
  StateDirLock(StateDirLock&& other) noexcept;
  StateDirLock& operator=(StateDirLock&& other) noexcept;
  StateDirLock(const StateDirLock&) = delete;
  StateDirLock& operator=(const StateDirLock&) = delete;

  // Takes the lock on `dir`/state.lock (creating the file with mode 0600).
  // While another holder has it, tries again every kStateDirLockPoll on
  // `clock`, logging "waiting for the state directory lock" (with `path`)
  // once to `logger`; fails when `limit` has passed or `ctx` ends first.
  // When the file cannot be opened or locked for another reason, returns an
  // unheld lock and sets `*why` (when given) to the reason.
  static Result<StateDirLock> Acquire(const Context& ctx, const std::string& dir, Clock& clock,
                                      Clock::Duration limit, const log::Logger& logger, Error* why = nullptr);

  bool held() const { return fd_ >= 0; }

 private:
  explicit StateDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorvel::state
