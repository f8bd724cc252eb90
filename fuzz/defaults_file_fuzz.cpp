// Fuzzes the defaults file through a memory file. Whatever the file holds,
// variables that were set before stay as they were, and every variable it
// sets comes from one of its lines with exactly that (trimmed) name and
// value: nothing is cut short at a NUL byte or elsewhere. The environment
// is put back after each input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "frame/defaults_file.h"

extern char** environ;

namespace {

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

bool SomeLineSets(std::string_view file, std::string_view name, std::string_view value) {
  size_t start = 0;
  while (start <= file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view line = file.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && Trim(line.substr(0, eq)) == name && Trim(line.substr(eq + 1)) == value) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file's warnings are formatted as the agent formats them, and dropped.
  static const bool quiet = [] {
    quorvel::log::InstallHandler(quorvel::log::NewProcessHandler([](const std::string&) {}));
    return true;
  }();
  (void)quiet;
  const std::string_view file(reinterpret_cast<const char*>(data), size);

  const int fd = memfd_create("defaults", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t written = 0; written < size;) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  const std::map<std::string, std::string> before = Environment();
  (void)quorvel::frame::ApplyDefaultsFile("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  const std::map<std::string, std::string> after = Environment();

  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != value) std::abort();
  }
  for (const auto& [name, value] : after) {
    if (before.count(name) != 0) continue;
    if (name.empty() || !SomeLineSets(file, name, value)) std::abort();
    unsetenv(name.c_str());
  }
  quorvel::log::SetLevel(quorvel::log::Level::kInfo);
  return 0;
}
