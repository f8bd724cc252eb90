#include "state/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "core/system_error.h"

namespace quorvel::state {

void (*replace_file_before_rename_hook)(const std::string& temp_path) = nullptr;
void (*replace_file_after_rename_hook)(const std::string& path) = nullptr;

namespace {

// Length of the random part of a temporary name.
constexpr size_t kTempSuffixDigits = 16;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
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
      return SystemError("write " + path, errno);
    }
    if (n == 0) return Error::New("write " + path + ": short write");
    done += static_cast<size_t>(n);
  }
  return Error();
}

// "<path>.tmp.<16 hex digits>": in the target's directory so the rename
// stays on one file system, unique per call so concurrent writers never
// share a temporary file. The state directory watcher ignores these names
// (only the state file's own name, or "<name>.tmp" renamed, counts).
std::string TempName(const std::string& path) {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy yet (early boot): uniqueness is all that is needed, O_EXCL
    // catches a collision.
    static std::atomic<uint64_t> counter{0};
    bits = (static_cast<uint64_t>(::getpid()) << 40) ^ ++counter ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = path + ".tmp.";
  static_assert(kTempSuffixDigits == 16);
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(bits >> shift) & 0xf];
  return out;
}

void SyncAfterRename(const std::string& path, const log::Logger* logger);

}  // namespace

Error ReplaceFile(const std::string& path, std::string_view bytes, const log::Logger* logger) {
  const bool secret = EndsWith(path, "key.pem") || EndsWith(path, "key.pem.new") || EndsWith(path, "state.json");
  const mode_t mode = secret ? 0600 : 0666;
  std::string temp;
  // O_EXCL on a fresh random name: no other writer (another thread, another
  // process) can share the file, and a planted file or symlink is never
  // opened (O_NOFOLLOW keeps it so even on file systems that follow links
  // on O_EXCL). The mode goes through the umask; secrets never get more
  // than 0600.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TempName(path);
    fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return SystemError("open " + temp, errno);
  }
  if (fd < 0) return SystemError("open " + temp, EEXIST);
  Error err;
  // Exactly 0600 whatever the umask took away.
  if (secret && ::fchmod(fd, 0600) != 0) err = SystemError("chmod " + temp, errno);
  if (!err) err = WriteAll(fd, bytes, temp);
  if (!err && ::fsync(fd) != 0) err = SystemError("sync " + temp, errno);
  if (::close(fd) != 0 && !err) err = SystemError("close " + temp, errno);
  if (!err && replace_file_before_rename_hook != nullptr) replace_file_before_rename_hook(temp);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = SystemError("rename " + temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  SyncAfterRename(path, logger);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to, const log::Logger* logger) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename " + from, errno);
  SyncAfterRename(to, logger);
  return Error();
}

namespace {

// The rename is the commit point: from here on the new content is what
// every reader sees, so a failure to flush the directory entry is not a
// failed replacement. It only means a power loss could still bring the
// old file back; that is worth a warning, not an error.
void SyncAfterRename(const std::string& path, const log::Logger* logger) {
  if (replace_file_after_rename_hook != nullptr) replace_file_after_rename_hook(path);
  const std::string dir = DirName(path);
  Error sync_err;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    sync_err = SystemError("open " + dir, errno);
  } else {
    const int rc = ::fsync(dir_fd);
    const int sync_errno = errno;
    ::close(dir_fd);
    if (rc != 0 && sync_errno != EINVAL) sync_err = SystemError("sync " + dir, sync_errno);
  }
  if (sync_err) {
    (logger != nullptr ? *logger : log::Setup())
        .Warn("file replaced, but its directory could not be synced", {{"path", path}, {"err", sync_err}});
  }
}

}  // namespace

Result<int> RemoveStaleTemporaries(const std::string& dir, const std::vector<std::string>& names) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return SystemError("open " + dir, errno);
  std::vector<std::string> stale;
  errno = 0;
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    for (const std::string& target : names) {
      const std::string prefix = target + ".tmp.";
      if (name.size() != prefix.size() + kTempSuffixDigits || name.substr(0, prefix.size()) != prefix) continue;
      const std::string_view digits = name.substr(prefix.size());
      if (digits.find_first_not_of("0123456789abcdef") == std::string_view::npos) stale.emplace_back(name);
    }
  }
  const int read_errno = errno;
  ::closedir(stream);
  if (read_errno != 0) return SystemError("read " + dir, read_errno);
  int removed = 0;
  for (const std::string& name : stale) {
    const std::string path = dir + "/" + name;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      return SystemError("remove " + path, errno);
    }
  }
  return removed;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return SystemError("read " + path, code);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotExist(const Error& err) { return IsErrno(err, ENOENT); }

}  // namespace quorvel::state
