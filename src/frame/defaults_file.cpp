/*
 * Feeds name=value lines from a file into the process environment. ApplyDefaultsFile reads blocks
 * into a carry-over buffer, cuts complete lines out of it and hands those within the length limit
 * to ApplyLine, which calls setenv for names that are still unset. The environment is the shared
 * state: a line takes effect at once and stays in effect when a later read fails.
 */
#include "frame/defaults_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/logger.h"
#include "core/system_error.h"

namespace quorvel::frame {

namespace {

// The longest line (without its line end) the file may hold.
constexpr size_t kMaxLine = 64 * 1024 - 1;

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

// Given " A = b=c ", this sets A to "b=c", since only the first equals sign splits. Of two lines
// with the same name the first wins, because getenv() then finds the value it set.
void ApplyLine(std::string_view line, const log::Logger& logger, std::set<std::string>* applied) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(Trim(line.substr(0, eq)));
  std::string value(Trim(line.substr(eq + 1)));
  if (name.empty()) return;
  // The C environment ends every name and value at a NUL: setting such a
  // line would set a shorter name (or value) than the file holds.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    logger.Warn("Failed to set environment variable",
                {{"name", name}, {"err", SystemError("setenv " + name, EINVAL)}});
    return;
  }
  // The real environment wins, even when it holds an empty value.
  if (std::getenv(name.c_str()) != nullptr) return;
  logger.Debug("Setting environment variable", {{"name", name}, {"value", value}});
  if (setenv(name.c_str(), value.c_str(), 1) != 0) {
    logger.Warn("Failed to set environment variable",
                {{"name", name}, {"err", SystemError("setenv " + name, errno)}});
  } else if (applied != nullptr) {
    applied->insert(name);
  }
}

}  // namespace

Error ApplyDefaultsFile(const std::string& path, std::set<std::string>* applied) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error();

  log::Logger logger = log::Setup();
  logger.Debug("Loading defaults", {{"file", path}});

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Wrap("could not open defaults file", SystemError("open " + path, errno));

  Error read_error;
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = SystemError("read " + path, errno);
      break;
    }
    if (n == 0) {
      if (!pending.empty()) ApplyLine(pending, logger, applied);
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // A block can end inside a line, so whatever follows the last newline stays in pending for the
    // next read. Breaking on an overlong line leaves it at the front of pending, where the size
    // check below turns it into the error: 65535 bytes pass, 65536 do not.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) break;
      ApplyLine(std::string_view(pending).substr(start, nl - start), logger, applied);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      read_error = Error::New("line too long");
      break;
    }
  }
  if (read_error) {
    close(fd);
    return Error::Wrap("error reading defaults file", read_error);
  }
  if (close(fd) != 0) {
    logger.Warn("Failed to close defaults file", {{"err", SystemError("close " + path, errno)}});
  }

  // The lines just applied may have set the debug variable, so it is looked up again here; a value
  // that is not true leaves the level alone.
  if (const char* debug = std::getenv(log::DebugVariable().c_str()); debug && log::ParseBoolTrue(debug)) {
    log::SetLevel(log::Level::kDebug);
  }
  return Error();
}

}  // namespace quorvel::frame
