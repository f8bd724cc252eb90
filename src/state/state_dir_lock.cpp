#include "state/state_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/system_error.h"

namespace quorvel::state {

StateDirLock::~StateDirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

StateDirLock::StateDirLock(StateDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StateDirLock& StateDirLock::operator=(StateDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<StateDirLock> StateDirLock::Acquire(const Context& ctx, const std::string& dir, Clock& clock,
                                           Clock::Duration limit, const log::Logger& logger, Error* why) {
  const std::string path = dir + "/state.lock";
  // Read-only is enough for flock, so a lock file made by another user
  // still works where it can be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = SystemError("open " + path, errno);
    return StateDirLock();
  }
  StateDirLock lock(fd);  // closes the descriptor on every way out
  const Clock::SteadyTime deadline = clock.Now() + limit;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) {
      if (why != nullptr) *why = SystemError("lock " + path, code);
      return StateDirLock();
    }
    if (!told) {
      logger.Info("waiting for the state directory lock", {{"path", path}, {"limit", limit}});
      told = true;
    }
    const Clock::Duration left = deadline - clock.Now();
    if (left <= Clock::Duration::zero()) {
      return Error::New("state directory lock " + path + " still held by another process after " +
                        log::FormatDuration(limit));
    }
    if (Error err = clock.Sleep(ctx, std::min<Clock::Duration>(left, kStateDirLockPoll))) return err;
  }
}

}  // namespace quorvel::state
