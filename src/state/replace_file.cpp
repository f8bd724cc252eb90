#include "state/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::state {

void (*replace_file_before_rename_hook)(const std::string& temp_path) = nullptr;

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Error SysError(const std::string& op, const std::string& path, int code) {
  return Error::Typed(ErrorKind::kPlain, code, op + " " + path + ": " + std::strerror(code));
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    if (n == 0) return Error::New("write " + path + ": short write");
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp";
  const bool secret = EndsWith(path, "key.pem") || EndsWith(path, "state.json");
  const mode_t mode = secret ? 0600 : 0666;
  // O_NOFOLLOW: a planted symlink at the temporary name must not redirect the
  // write. A stale temporary file from a crash is truncated and reused.
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SysError("open", temp, errno);
  Error err;
  // A reused temporary file keeps its old mode; secrets must not stay readable.
  if (secret && ::fchmod(fd, 0600) != 0) err = SysError("chmod", temp, errno);
  if (!err) err = WriteAll(fd, bytes, temp);
  if (!err && ::fsync(fd) != 0) err = SysError("sync", temp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", temp, errno);
  if (!err && replace_file_before_rename_hook != nullptr) replace_file_before_rename_hook(temp);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = SysError("rename", temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The rename is durable only once the directory entry is on disk.
  const std::string dir = DirName(path);
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return SysError("open", dir, errno);
  const int rc = ::fsync(dir_fd);
  const int sync_errno = errno;
  ::close(dir_fd);
  if (rc != 0 && sync_errno != EINVAL) return SysError("sync", dir, sync_errno);
  return Error();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return SysError("read", path, code);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotExist(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.code() == ENOENT) return true;
  }
  return false;
}

}  // namespace quorvel::state
