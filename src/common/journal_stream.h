// Whether a file descriptor is the systemd journal's stream socket, and the
// syslog priority prefix journald reads at the start of a line.
//
// A service whose standard error systemd connected to the journal gets
// JOURNAL_STREAM="<device>:<inode>" naming that socket. The variable is
// inherited by every child, including ones whose standard error was then
// redirected elsewhere (a pipe, a file), so only a descriptor whose own
// device and inode match counts. On such a stream a line may begin with
// "<N>" (N the syslog priority); journald strips it and files the line at
// that priority. Anywhere else the prefix would be noise in the text.
//
// Plain functions; safe to call from any thread.
#pragma once

#include <string_view>

#include "common/logger.h"

namespace quorvel::log {

// True when `journal_stream` (the value of JOURNAL_STREAM, null when unset)
// names the device and inode of the open descriptor `fd`.
bool IsJournalStream(int fd, const char* journal_stream);

// Standard error's answer, taken once (at the first call) from the
// process's JOURNAL_STREAM and descriptor 2.
bool StderrIsJournal();

// "<3>" error, "<4>" warning, "<6>" info, "<7>" debug.
std::string_view SyslogPrefix(Level level);

// `text` with `prefix` before each of its lines.
std::string PrefixLines(std::string_view text, std::string_view prefix);

}  // namespace quorvel::log
