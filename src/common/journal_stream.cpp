/*
 * Decides whether a descriptor is the journal's socket by comparing the device and inode in
 * JOURNAL_STREAM with fstat's answer, and supplies the priority prefixes for log lines. Malformed
 * input and failed calls give false, which means plain text.
 */
#include "common/journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace quorvel::log {

namespace {

// One unsigned decimal number that fills all of `text`.
bool ParseWhole(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The end check rejects trailing text such as "12x"; ec reports overflow.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  std::string_view value(journal_stream);
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!ParseWhole(value.substr(0, colon), &device) || !ParseWhole(value.substr(colon + 1), &inode)) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

bool StderrIsJournal() {
  // Initialised once, thread-safely; later changes to descriptor 2 go unnoticed.
  static const bool journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  return journal;
}

std::string_view SyslogPrefix(Level level) {
  switch (level) {
    case Level::kDebug: return "<7>";
    case Level::kInfo: return "<6>";
    case Level::kWarn: return "<4>";
    case Level::kError: return "<3>";
  }
  return "<6>";
}

std::string PrefixLines(std::string_view text, std::string_view prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // The newline stays with its line, so a trailing one adds no extra prefix, and empty text
    // gives empty output.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out += prefix;
    out.append(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace quorvel::log
