#include "state/state_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

StateDirLock StateDirLock::Acquire(const std::string& dir, Error* why) {
  const std::string path = dir + "/state.lock";
  // Read-only is enough for flock, so a lock file made by another user
  // still works where it can be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (why != nullptr) *why = SystemError("open " + path, errno);
    return StateDirLock();
  }
  // Retried when a signal handler interrupts the wait.
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (why != nullptr) *why = SystemError("lock " + path, errno);
    ::close(fd);
    return StateDirLock();
  }
  return StateDirLock(fd);
}

}  // namespace quorvel::state
